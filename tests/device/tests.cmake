# The emulated boards: the reader and the example firmware on them, and the web device
# (examples/web-device) on QEMU's mps2-an385, built against the package installed from this build
# and an lwIP source tree (LWIP_DIR), then asked over raw sockets, held to the shared HTTP table,
# attacked by hostile clients, and opened in headless Chromium. Included from tests/CMakeLists.txt.
#
# The web device's first test builds the firmwares that the others boot (a CTest fixture). A test
# that cannot run skips, or fails where the environment sets TARNVIK_REQUIRE_DEVICE_TESTS at test
# time, as .ci/run does.

# The reader on an emulated Cortex-M3 (QEMU mps2-an385), compared with the host's reading of the
# fixture tree.
add_executable(device_fixture ${CMAKE_CURRENT_LIST_DIR}/device_fixture.cpp)
target_link_libraries(device_fixture PRIVATE tarnvik_test_support tarnvik_warnings)
add_test(NAME Device.ReadsThePackedImageOnAnEmulatedCortexM3AsTheHostDoes
         COMMAND ${CMAKE_COMMAND} -DTARNVIK=$<TARGET_FILE:tarnvik>
                 -DINSPECT=$<TARGET_FILE:tarnvik-inspect> -DFIXTURE=$<TARGET_FILE:device_fixture>
                 -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/device
                 -P ${CMAKE_CURRENT_LIST_DIR}/run_device_test.cmake)
set_tests_properties(Device.ReadsThePackedImageOnAnEmulatedCortexM3AsTheHostDoes PROPERTIES
                     TIMEOUT 300)

# The example firmware in C (examples/firmware), built against the package installed from this
# build and run on an emulated Cortex-M3 (mps2-an385), Cortex-M0 (microbit) and RV32 (virt), with
# device_fixture giving the host's side.
target_include_directories(device_fixture PRIVATE ${PROJECT_SOURCE_DIR}/examples/firmware)
add_test(NAME Device.ExampleFirmwareServesTheSiteOnCortexM3CortexM0AndRV32AsTheHostDoes
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DFIXTURE=$<TARGET_FILE:device_fixture>
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/device-firmware
                 -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                 -P ${CMAKE_CURRENT_LIST_DIR}/run_firmware_test.cmake)
set_tests_properties(Device.ExampleFirmwareServesTheSiteOnCortexM3CortexM0AndRV32AsTheHostDoes
                     PROPERTIES TIMEOUT 300)
tarnvik_test_may_skip(Device.ReadsThePackedImageOnAnEmulatedCortexM3AsTheHostDoes
                      Device.ExampleFirmwareServesTheSiteOnCortexM3CortexM0AndRV32AsTheHostDoes)

set(web_device_dir ${CMAKE_CURRENT_BINARY_DIR}/web-device)
add_test(NAME Device.WebDeviceBuildsAgainstTheInstalledPackage
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${web_device_dir} -DLWIP_DIR=${LWIP_DIR}
                 -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                 -P ${CMAKE_CURRENT_LIST_DIR}/build_web_device.cmake)
set_tests_properties(Device.WebDeviceBuildsAgainstTheInstalledPackage PROPERTIES
                     FIXTURES_SETUP web_device TIMEOUT 300)
tarnvik_test_may_skip(Device.WebDeviceBuildsAgainstTheInstalledPackage)

find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  tarnvik_test_unavailable(Device.WebDeviceNeedsPython DEVICE
                           "no Python 3 for the web device's tests")
  return()
endif()

add_test(NAME Device.WebDeviceAnswersRawRequests
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_requests.py
                 --qemu qemu-system-arm --elf ${web_device_dir}/site/web-device.elf
                 --site ${PROJECT_SOURCE_DIR}/examples/site --image ${web_device_dir}/site/site.img)
# It times 1,000 requests woken by the Ethernet interrupt against the tick alone: alone on the
# machine, since a loaded host's QEMU batches the ticks it owes and so hurries the baseline.
set_tests_properties(Device.WebDeviceAnswersRawRequests PROPERTIES
                     FIXTURES_REQUIRED web_device TIMEOUT 180 RUN_SERIAL ON)

add_test(NAME Device.WebDeviceAnswersTheSharedHttpCases
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_http_cases.py
                 --qemu qemu-system-arm --elf ${web_device_dir}/http/web-device.elf
                 --site ${PROJECT_SOURCE_DIR}/tests/http/site
                 --image ${web_device_dir}/http/site.img)
set_tests_properties(Device.WebDeviceAnswersTheSharedHttpCases PROPERTIES
                     FIXTURES_REQUIRED web_device TIMEOUT 180)

# Hostile clients: one that pins the device's pool pbufs, and slots held by slow heads and clients
# that stop reading, while others are answered; lwIP's counts then return to the idle device's.
add_test(NAME Device.WebDeviceWithstandsHostileClients
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_hostile.py
                 --qemu qemu-system-arm --elf ${web_device_dir}/hostile/web-device.elf
                 --site ${web_device_dir}/hostile-site
                 --lwipopts ${PROJECT_SOURCE_DIR}/examples/web-device/lwip-port/lwipopts.h)
set_tests_properties(Device.WebDeviceWithstandsHostileClients PROPERTIES
                     FIXTURES_REQUIRED web_device TIMEOUT 180)

# The HTTP server's flash in the linked firmware, the engine counted in it, against its budget.
add_test(NAME Device.WebDeviceFitsItsFlashBudget
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/measure_web_device.py
                 --build ${web_device_dir}/site --idle-seconds 0 --check)
set_tests_properties(Device.WebDeviceFitsItsFlashBudget PROPERTIES
                     FIXTURES_REQUIRED web_device TIMEOUT 60)

# Headless Chromium (Debian: chromium); the screenshot is docs/device-preview.png's source.
add_test(NAME Device.WebDeviceInARealBrowser
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_browser.py
                 --qemu qemu-system-arm --elf ${web_device_dir}/site/web-device.elf
                 --site ${PROJECT_SOURCE_DIR}/examples/site
                 --screenshot ${PROJECT_BINARY_DIR}/device-preview.png)
set_tests_properties(Device.WebDeviceInARealBrowser PROPERTIES
                     FIXTURES_REQUIRED web_device TIMEOUT 180)
tarnvik_test_may_skip(Device.WebDeviceAnswersRawRequests Device.WebDeviceAnswersTheSharedHttpCases
                      Device.WebDeviceWithstandsHostileClients Device.WebDeviceFitsItsFlashBudget
                      Device.WebDeviceInARealBrowser)
