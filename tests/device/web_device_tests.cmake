# The web device (examples/web-device) on QEMU's mps2-an385: built against the package installed
# from this build and an lwIP source tree (LWIP_DIR), then asked over raw sockets, held to the
# shared HTTP table, attacked by hostile clients, and opened in headless Chromium. Included from
# tests/CMakeLists.txt.
#
# The first test builds the firmwares that the others boot (a CTest fixture); a test that cannot run
# skips, or fails where the environment sets TARNVIK_REQUIRE_DEVICE_TESTS at test time, as .ci/run
# does.
set(LWIP_DIR "$ENV{LWIP_DIR}" CACHE PATH "An lwIP 2.1 source tree (holding src/core/tcp.c)")
set(web_device_dir ${CMAKE_CURRENT_BINARY_DIR}/web-device)
add_test(NAME Device.WebDeviceBuildsAgainstTheInstalledPackage
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${web_device_dir} -DLWIP_DIR=${LWIP_DIR}
                 -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                 -P ${CMAKE_CURRENT_LIST_DIR}/build_web_device.cmake)
set_tests_properties(Device.WebDeviceBuildsAgainstTheInstalledPackage PROPERTIES
                     FIXTURES_SETUP web_device SKIP_REGULAR_EXPRESSION "device test skipped:"
                     TIMEOUT 300)

find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  add_test(NAME Device.WebDeviceNeedsPython
           COMMAND ${CMAKE_COMMAND} "-DREASON=no Python 3 for the web device's tests"
                   -P ${CMAKE_CURRENT_LIST_DIR}/unavailable.cmake)
  set_tests_properties(Device.WebDeviceNeedsPython PROPERTIES
                       SKIP_REGULAR_EXPRESSION "device test skipped:")
  return()
endif()

add_test(NAME Device.WebDeviceAnswersRawRequests
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_requests.py
                 --qemu qemu-system-arm --elf ${web_device_dir}/site/web-device.elf
                 --site ${PROJECT_SOURCE_DIR}/examples/site --image ${web_device_dir}/site/site.img)
set_tests_properties(Device.WebDeviceAnswersRawRequests PROPERTIES
                     FIXTURES_REQUIRED web_device SKIP_RETURN_CODE 77 TIMEOUT 180)

add_test(NAME Device.WebDeviceAnswersTheSharedHttpCases
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_http_cases.py
                 --qemu qemu-system-arm --elf ${web_device_dir}/http/web-device.elf
                 --site ${PROJECT_SOURCE_DIR}/tests/http/site
                 --image ${web_device_dir}/http/site.img)
set_tests_properties(Device.WebDeviceAnswersTheSharedHttpCases PROPERTIES
                     FIXTURES_REQUIRED web_device SKIP_RETURN_CODE 77 TIMEOUT 180)

# Hostile clients: one that pins the device's pool pbufs, and slots held by slow heads and clients
# that stop reading, while others are answered; lwIP's counts then return to the idle device's.
add_test(NAME Device.WebDeviceWithstandsHostileClients
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_hostile.py
                 --qemu qemu-system-arm --elf ${web_device_dir}/hostile/web-device.elf
                 --site ${web_device_dir}/hostile-site
                 --lwipopts ${PROJECT_SOURCE_DIR}/examples/web-device/lwip-port/lwipopts.h)
set_tests_properties(Device.WebDeviceWithstandsHostileClients PROPERTIES
                     FIXTURES_REQUIRED web_device SKIP_RETURN_CODE 77 TIMEOUT 180)

# Headless Chromium (Debian: chromium); the screenshot is docs/device-preview.png's source.
add_test(NAME Device.WebDeviceInARealBrowser
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_browser.py
                 --qemu qemu-system-arm --elf ${web_device_dir}/site/web-device.elf
                 --site ${PROJECT_SOURCE_DIR}/examples/site
                 --screenshot ${PROJECT_BINARY_DIR}/device-preview.png)
set_tests_properties(Device.WebDeviceInARealBrowser PROPERTIES
                     FIXTURES_REQUIRED web_device SKIP_RETURN_CODE 77 TIMEOUT 180)
