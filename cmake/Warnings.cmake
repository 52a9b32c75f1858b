# Warnings are errors for every target of ours; third-party headers are included as SYSTEM.
# GCC 12's flow-sensitive memory checks (-Wrestrict, -Wstringop-overflow, -Wstringop-overread,
# -Warray-bounds) misfire on inlined std::string, std::vector and memcpy code at -O2/-O3 (GCC
# bugs 105651, 106199, 107852), so optimised GCC builds leave them out; the debug and sanitizer
# builds keep them, and the sanitizers check the same accesses at run time.
function(vantrelo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers -Werror
                                           $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict;-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-array-bounds>)
endfunction()
