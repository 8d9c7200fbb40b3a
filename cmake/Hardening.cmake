# The hardening Debian's dpkg-buildflags gives every package (hardening=+all):
# fortified C library calls, stack protector, stack clash and control-flow
# protection, a position-independent executable, and a read-only relocation
# table bound at start-up. The program parses untrusted output of a
# privileged tool, so its release and package builds carry all of it.
include(CheckPIESupported)
check_pie_supported()

# tarno_harden(TARGET...): hardens the targets, executables and the static
# libraries linked into them alike.
function(tarno_harden)
  # _FORTIFY_SOURCE needs optimisation; debug and sanitizer builds go without.
  set(optimised "$<NOT:$<CONFIG:Debug>>")
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE
      -fstack-protector-strong -fstack-clash-protection -fcf-protection
      -Wformat -Werror=format-security
      "$<${optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
    endif()
  endforeach()
endfunction()
