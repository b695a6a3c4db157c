# Can this compiler and linker make the DOS program? g++ must accept -m16
# (16-bit x86 code, which only the x86 compilers make) and the linker must
# know the elf_i386 emulation. Sets dos_compiler_problem to why not, or
# leaves it empty.
set(dos_compiler_problem "")
set(dos_probe ${CMAKE_BINARY_DIR}/CMakeFiles/dos_probe)
file(WRITE ${dos_probe}.cpp "int probe(int a) { return a + 1; }\n")
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -m16 -march=i386 -ffreestanding -fno-pic -c ${dos_probe}.cpp
          -o ${dos_probe}.o
  RESULT_VARIABLE dos_probe_result OUTPUT_QUIET ERROR_QUIET)
if(NOT dos_probe_result EQUAL 0)
  set(dos_compiler_problem "the compiler ${CMAKE_CXX_COMPILER} cannot make 16-bit x86 code (-m16)")
else()
  execute_process(COMMAND ${CMAKE_LINKER} -m elf_i386 -r ${dos_probe}.o -o ${dos_probe}.r.o
                  RESULT_VARIABLE dos_probe_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT dos_probe_result EQUAL 0)
    set(dos_compiler_problem "the linker ${CMAKE_LINKER} cannot link 32-bit x86 objects (-m elf_i386)")
  endif()
endif()
