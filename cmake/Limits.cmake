# The figures shared by the backend and the page have one home, limits.json.
# Each member becomes LIMIT_<name> for configure_file; the page's build reads
# the file itself (ui/buildConstants.ts).
set(TARNO_LIMITS_FILE ${CMAKE_SOURCE_DIR}/limits.json)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARNO_LIMITS_FILE})
file(READ ${TARNO_LIMITS_FILE} limits_json)
string(JSON limits_count LENGTH "${limits_json}")
math(EXPR limits_last "${limits_count} - 1")
foreach(index RANGE ${limits_last})
  string(JSON limit_name MEMBER "${limits_json}" ${index})
  string(JSON limit_value GET "${limits_json}" ${limit_name})
  if(NOT limit_value MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "limits.json: ${limit_name} must be a positive whole number, not ${limit_value}")
  endif()
  set(LIMIT_${limit_name} ${limit_value})
endforeach()
