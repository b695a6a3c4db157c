# Reports the size of the DOS program against its goal (16 KiB) and fails
# the build beyond its limit (24 KiB).
file(SIZE ${EXE} size)
math(EXPR kib "(${size} + 1023) / 1024")
if(size GREATER 24576)
  message(FATAL_ERROR "QTINIT.EXE is ${size} bytes: over the 24 KiB limit")
elseif(size GREATER 16384)
  message(STATUS "QTINIT.EXE: ${size} bytes (${kib} KiB; over the 16 KiB goal)")
else()
  message(STATUS "QTINIT.EXE: ${size} bytes (${kib} KiB; goal 16 KiB)")
endif()
