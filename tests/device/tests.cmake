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

# Every web device test runs three times: for the board's 4 MiB of RAM, for 64 KiB and for 32 KiB
# (the example's WEB_DEVICE_RAM_KIB=64 and 32), whose tests' names end in In64KiB and In32KiB.
# Each configuration's first test builds the firmwares that its others boot (a CTest fixture).
# Last, the RAM of all three is tabled by part from their linker maps and the stacks' deepest use
# in the tests.
find_package(Python3 COMPONENTS Interpreter)
set(web_device_options ${PROJECT_SOURCE_DIR}/examples/web-device/lwip-port)
set(web_device_tests "")

foreach(ram_kib IN ITEMS 4096 64 32)
  # The options that set the slot count: the configuration's own, or the default's, which the
  # 64 KiB build keeps.
  set(lwipopts ${web_device_options}/lwipopts.h)
  if(ram_kib EQUAL 4096)
    set(suffix "")
    set(web_device_dir ${CMAKE_CURRENT_BINARY_DIR}/web-device)
    set(build_ram_kib "")
  else()
    set(suffix In${ram_kib}KiB)
    set(web_device_dir ${CMAKE_CURRENT_BINARY_DIR}/web-device-${ram_kib}k)
    set(build_ram_kib ${ram_kib})
    file(STRINGS ${web_device_options}/ram-${ram_kib}k/lwipopts.h own_slots
         REGEX "^#define TARNVIK_HTTP_CONNECTIONS ")
    if(own_slots)
      set(lwipopts ${web_device_options}/ram-${ram_kib}k/lwipopts.h)
    endif()
  endif()
  set(dir_${ram_kib} ${web_device_dir})
  file(STRINGS ${lwipopts} slots REGEX "^#define TARNVIK_HTTP_CONNECTIONS [0-9]+$")
  string(REGEX MATCH "[0-9]+$" slots "${slots}")
  math(EXPR at_once "2 * ${slots}")

  add_test(NAME Device.WebDeviceBuildsAgainstTheInstalledPackage${suffix}
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${web_device_dir}
                   -DLWIP_DIR=${LWIP_DIR} -DRAM_KIB=${build_ram_kib}
                   -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                   -DPYTHON=${Python3_EXECUTABLE}
                   -P ${CMAKE_CURRENT_LIST_DIR}/build_web_device.cmake)
  set_tests_properties(Device.WebDeviceBuildsAgainstTheInstalledPackage${suffix} PROPERTIES
                       FIXTURES_SETUP web_device${suffix} TIMEOUT 300)
  tarnvik_test_may_skip(Device.WebDeviceBuildsAgainstTheInstalledPackage${suffix})
  if(NOT Python3_Interpreter_FOUND)
    continue()
  endif()

  add_test(NAME Device.WebDeviceAnswersRawRequests${suffix}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_requests.py
                   --qemu qemu-system-arm --elf ${web_device_dir}/site/web-device.elf
                   --site ${PROJECT_SOURCE_DIR}/examples/site
                   --image ${web_device_dir}/site/site.img --at-once ${at_once})

  add_test(NAME Device.WebDeviceAnswersTheSharedHttpCases${suffix}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_http_cases.py
                   --qemu qemu-system-arm --elf ${web_device_dir}/http/web-device.elf
                   --site ${PROJECT_SOURCE_DIR}/tests/http/site)

  # Hostile clients: one that pins the device's pool pbufs, and slots held by slow heads and
  # clients that stop reading, while others are answered; lwIP's counts then return to the idle
  # device's.
  add_test(NAME Device.WebDeviceWithstandsHostileClients${suffix}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_hostile.py
                   --qemu qemu-system-arm --elf ${web_device_dir}/hostile/web-device.elf
                   --site ${web_device_dir}/hostile-site --lwipopts ${lwipopts})

  # Streamed bodies: a 2 MiB upload byte for byte, a busy sink, 411, and clients that stop
  # mid-body, told to the route's sink.
  add_test(NAME Device.WebDeviceTakesStreamedUploads${suffix}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_upload.py
                   --qemu qemu-system-arm --elf ${web_device_dir}/site/web-device.elf)

  # Headless Chromium (Debian: chromium); the 4 MiB build's screenshot is docs/device-preview.png's
  # source.
  add_test(NAME Device.WebDeviceInARealBrowser${suffix}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_browser.py
                   --qemu qemu-system-arm --elf ${web_device_dir}/site/web-device.elf
                   --site ${PROJECT_SOURCE_DIR}/examples/site
                   --screenshot ${PROJECT_BINARY_DIR}/device-preview${suffix}.png)

  # POST /update with curl: a new site shown in Chromium without a reset, refusals of a truncated
  # and a corrupted update, and GETs answered within 1 s during an upload.
  add_test(NAME Device.WebDeviceTakesAnUpdateWithoutAReset${suffix}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_update.py
                   --qemu qemu-system-arm --elf ${web_device_dir}/site/web-device.elf
                   --site ${PROJECT_SOURCE_DIR}/examples/site
                   --update ${web_device_dir}/next/build/next.upd
                   --back ${web_device_dir}/site/site.upd)
  # The stream of events: 1,000 events of a burst to Chromium, in order, while a second stream's
  # client reads nothing (and is dropped) and /status.json still answers within 1 s.
  add_test(NAME Device.WebDevicePushesEventsToARealBrowser${suffix}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_events.py
                   --qemu qemu-system-arm --elf ${web_device_dir}/hostile/web-device.elf)

  foreach(test IN ITEMS AnswersRawRequests AnswersTheSharedHttpCases WithstandsHostileClients
                        TakesStreamedUploads InARealBrowser TakesAnUpdateWithoutAReset
                        PushesEventsToARealBrowser)
    set_tests_properties(Device.WebDevice${test}${suffix} PROPERTIES
                         FIXTURES_REQUIRED web_device${suffix} TIMEOUT 180)
    tarnvik_test_may_skip(Device.WebDevice${test}${suffix})
    list(APPEND web_device_tests Device.WebDevice${test}${suffix})
  endforeach()
  # It times 1,000 requests woken by the Ethernet interrupt against the tick alone: alone on the
  # machine, since a loaded host's QEMU batches the ticks it owes and so hurries the baseline.
  set_tests_properties(Device.WebDeviceAnswersRawRequests${suffix} PROPERTIES RUN_SERIAL ON)
endforeach()

# The 64 KiB build asking for more than 64 KiB (a 64 KiB stack) fails to link, saying so.
add_test(NAME Device.WebDeviceIn64KiBDoesNotLinkWhenItDoesNotFit
         COMMAND ${CMAKE_COMMAND} -DPREFIX=${dir_64}/prefix -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${dir_64}/too-big -DLWIP_DIR=${LWIP_DIR}
                 -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_ram_overflow.cmake)
set_tests_properties(Device.WebDeviceIn64KiBDoesNotLinkWhenItDoesNotFit PROPERTIES
                     FIXTURES_REQUIRED web_deviceIn64KiB TIMEOUT 300)
tarnvik_test_may_skip(Device.WebDeviceIn64KiBDoesNotLinkWhenItDoesNotFit)

if(NOT Python3_Interpreter_FOUND)
  tarnvik_test_unavailable(Device.WebDeviceNeedsPython DEVICE
                           "no Python 3 for the web device's tests")
  return()
endif()

# Caching across an update, in Chromium: a reboot into the next firmware, whose site changed one
# file, then a reload (the board's whole RAM, where that firmware is built).
add_test(NAME Device.WebDeviceCacheSurvivesAnUpdateInARealBrowser
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_cache_update.py
                 --qemu qemu-system-arm --elf ${dir_4096}/site/web-device.elf
                 --next-elf ${dir_4096}/updated/web-device.elf)
set_tests_properties(Device.WebDeviceCacheSurvivesAnUpdateInARealBrowser PROPERTIES
                     FIXTURES_REQUIRED web_device TIMEOUT 180)
tarnvik_test_may_skip(Device.WebDeviceCacheSurvivesAnUpdateInARealBrowser)
list(APPEND web_device_tests Device.WebDeviceCacheSurvivesAnUpdateInARealBrowser)

# The HTTP server's flash in the linked firmware, the engine and the reader code it calls counted
# in it, against its budget (the same code in every build: the default's alone), in the build
# whose engine is at the library's defaults; what the engine's features add is printed by
# HttpEngine.FitsItsBudgetOnTheCortexM3.
add_test(NAME Device.WebDeviceFitsItsFlashBudget
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/measure_web_device.py
                 --build ${dir_4096}/plain --idle-seconds 0 --check)
set_tests_properties(Device.WebDeviceFitsItsFlashBudget PROPERTIES
                     FIXTURES_REQUIRED web_device TIMEOUT 60)

# RAM by part for the three builds, from their maps, with the stacks' deepest use in the tests
# above (which it runs after); fails if the 64 or 32 KiB build's parts pass its RAM or a stack its
# margin.
add_test(NAME Device.WebDeviceRamByPart
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/web_device_ram.py
                 --build ${dir_4096}/site --build ${dir_64}/site:64 --build ${dir_32}/site:32)
set_tests_properties(Device.WebDeviceRamByPart PROPERTIES
                     FIXTURES_REQUIRED "web_device;web_deviceIn64KiB;web_deviceIn32KiB"
                     DEPENDS "${web_device_tests}" TIMEOUT 60)
tarnvik_test_may_skip(Device.WebDeviceFitsItsFlashBudget Device.WebDeviceRamByPart)
