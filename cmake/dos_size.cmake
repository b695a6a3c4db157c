# Reports the size of the DOS program against its goal (16 KiB) and fails
# the build beyond its limit (24 KiB). The memory it needs is the linker's
# paragraph count (__paragraphs of dos.ld: image, bss with the heap, and the
# stack, from the start of its segment); it goes into MEM, which the tests
# compare with the README and the manual.
file(SIZE ${EXE} size)
math(EXPR kib "(${size} + 1023) / 1024")
if(size GREATER 24576)
  message(FATAL_ERROR "QTINIT.EXE is ${size} bytes: over the 24 KiB limit")
elseif(size GREATER 16384)
  set(goal "over the 16 KiB goal")
else()
  set(goal "goal 16 KiB")
endif()
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed OR NOT symbols MATCHES "([0-9a-fA-F]+) A __paragraphs")
  message(FATAL_ERROR "no __paragraphs in ${ELF}")
endif()
math(EXPR paragraphs "0x${CMAKE_MATCH_1}")
math(EXPR bytes "${paragraphs} * 16")
file(WRITE ${MEM} "${paragraphs}\n")
message(STATUS "QTINIT.EXE: ${size} bytes (${kib} KiB; ${goal}); "
               "it needs ${paragraphs} paragraphs (${bytes} bytes) of memory")
