# LWIP_DIR, the lwIP 2.1 source tree that the tests of the lwIP server and of the web device build:
# given with -D or in the environment, or else the tree that scripts/setup all unpacks under
# build/lwip-src/ (looked for again at each configure while the cache holds none). Included from
# tests/CMakeLists.txt before the tests that use it.
set(LWIP_DIR "$ENV{LWIP_DIR}" CACHE PATH "An lwIP 2.1 source tree (holding src/core/tcp.c)")
if(NOT LWIP_DIR)
  file(GLOB lwip_fetched "${PROJECT_SOURCE_DIR}/build/lwip-src/*/src/core/tcp.c")
  if(lwip_fetched)
    list(SORT lwip_fetched)
    list(GET lwip_fetched 0 lwip_fetched)
    cmake_path(GET lwip_fetched PARENT_PATH lwip_fetched) # src/core
    cmake_path(GET lwip_fetched PARENT_PATH lwip_fetched) # src
    cmake_path(GET lwip_fetched PARENT_PATH lwip_fetched)
    set(LWIP_DIR "${lwip_fetched}" CACHE PATH "An lwIP 2.1 source tree (holding src/core/tcp.c)"
        FORCE)
    message(STATUS "lwIP's sources: ${LWIP_DIR} (fetched by scripts/setup all)")
  endif()
endif()
