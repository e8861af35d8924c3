# The RAM the web device is given (WEB_DEVICE_RAM_KIB): the board's whole 4 MiB, unless it is 64 or
# 32, which give it the first 64 or 32 KiB only (the linker script boards/mps2-an385-64k.ld or
# -32k.ld, whose link fails when .data, .bss and the stack do not fit) with lwIP's options and the
# server's slots for them (lwip-port/ram-64k/lwipopts.h or ram-32k/, found before
# lwip-port/lwipopts.h). Sets web_device_linker_script and web_device_options_dir (empty for the
# 4 MiB build).
set(WEB_DEVICE_RAM_KIB "" CACHE STRING
    "KiB of RAM the web device is built for: 64 or 32, or empty for the board's 4 MiB")
set(web_device_boards ${CMAKE_CURRENT_LIST_DIR}/../firmware/boards)
if(WEB_DEVICE_RAM_KIB STREQUAL "" OR WEB_DEVICE_RAM_KIB STREQUAL "4096")
  set(web_device_linker_script ${web_device_boards}/mps2-an385.ld)
  set(web_device_options_dir "")
elseif(WEB_DEVICE_RAM_KIB MATCHES "^(64|32)$")
  set(web_device_linker_script ${web_device_boards}/mps2-an385-${WEB_DEVICE_RAM_KIB}k.ld)
  set(web_device_options_dir ${CMAKE_CURRENT_LIST_DIR}/lwip-port/ram-${WEB_DEVICE_RAM_KIB}k)
else()
  message(FATAL_ERROR "WEB_DEVICE_RAM_KIB='${WEB_DEVICE_RAM_KIB}': the web device is built for 64 "
                      "or 32 KiB of RAM, or (empty) for the board's 4 MiB")
endif()
