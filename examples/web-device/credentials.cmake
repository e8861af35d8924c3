# The credentials of POST /led (WEB_DEVICE_USER and WEB_DEVICE_PASSWORD) as C strings, in a source
# generated into the build folder: web_device_credentials_source. The user holds no ":" (Basic
# authentication cannot carry one), neither holds a control character, and together they must fit
# the engine's room for the Authorization header (TARNVIK_HTTP_CAPTURE_MAX, 128 bytes: "Basic " and
# the base64 of "user:password").
if(WEB_DEVICE_USER STREQUAL "" OR WEB_DEVICE_USER MATCHES ":")
  message(FATAL_ERROR "WEB_DEVICE_USER='${WEB_DEVICE_USER}': a user name, without \":\"")
endif()
if(WEB_DEVICE_PASSWORD STREQUAL "")
  message(FATAL_ERROR "WEB_DEVICE_PASSWORD is empty: give the device a password")
endif()
string(ASCII 1 control_first)
string(ASCII 31 control_last)
string(ASCII 127 control_delete)
foreach(text IN ITEMS "${WEB_DEVICE_USER}" "${WEB_DEVICE_PASSWORD}")
  if(text MATCHES "[${control_first}-${control_last}${control_delete}]")
    message(FATAL_ERROR "the user and password of the web device hold no control characters")
  endif()
endforeach()
string(LENGTH "${WEB_DEVICE_USER}:${WEB_DEVICE_PASSWORD}" web_device_credentials_length)
math(EXPR web_device_authorization_length "6 + (${web_device_credentials_length} + 2) / 3 * 4")
if(web_device_authorization_length GREATER 128)
  message(FATAL_ERROR "WEB_DEVICE_USER and WEB_DEVICE_PASSWORD are ${web_device_credentials_length}"
                      " bytes together, with the colon: at most 90 fit the device's room for the "
                      "Authorization header")
endif()
set(web_device_credentials_c "")
foreach(name IN ITEMS user password)
  string(TOUPPER "${name}" upper)
  string(REPLACE "\\" "\\\\" escaped "${WEB_DEVICE_${upper}}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  string(APPEND web_device_credentials_c "const char web_device_${name}[] = \"${escaped}\";\n")
endforeach()
set(web_device_credentials_source ${CMAKE_CURRENT_BINARY_DIR}/web_credentials.c)
# Written whole, then copied only when it changed: no byte of the password is read as CMake's.
file(WRITE ${web_device_credentials_source}.new
     "/* Generated from WEB_DEVICE_USER and WEB_DEVICE_PASSWORD by credentials.cmake. */\n"
     "${web_device_credentials_c}")
configure_file(${web_device_credentials_source}.new ${web_device_credentials_source} COPYONLY)
