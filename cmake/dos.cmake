# The DOS program QTINIT.EXE: the same core sources as the POSIX command,
# with services/dos, compiled by the machine's g++ for 16-bit real mode
# (-m16, tiny model) and linked to a flat image with dos.ld.
set(dos_dir ${CMAKE_BINARY_DIR}/dos)
set(dos_services_dir ${PROJECT_SOURCE_DIR}/services/dos)
set(dos_flags
    -std=c++20 -m16 -march=i386 -Os -fomit-frame-pointer -mpreferred-stack-boundary=2
    -ffreestanding -fno-builtin -fno-pic -fno-pie -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -fno-threadsafe-statics -fno-stack-protector
    -fcf-protection=none -fno-use-cxa-atexit -fno-tree-loop-distribute-patterns
    -ffunction-sections -fdata-sections
    -nostdinc -isystem ${compiler_include}
    ${warnings}
    -I${PROJECT_SOURCE_DIR}/services -I${dos_services_dir} -I${PROJECT_SOURCE_DIR}/run
    -I${PROJECT_SOURCE_DIR}/transfer)
# The DOS services and the start-up that calls the run.
set(dos_service_sources console.cpp files.cpp start.cpp system.cpp)
list(TRANSFORM dos_service_sources PREPEND ${dos_services_dir}/)

file(MAKE_DIRECTORY ${dos_dir})
set(dos_objects)
foreach(source ${core_sources} ${dos_service_sources})
  get_filename_component(source ${source} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
  string(REPLACE "/" "_" object ${relative})
  set(object ${dos_dir}/${object}.o)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_CXX_COMPILER} ${dos_flags} -MD -MF ${object}.d -c ${source} -o ${object}
    DEPENDS ${source}
    DEPFILE ${object}.d
    COMMENT "DOS: compiling ${relative}"
    VERBATIM)
  list(APPEND dos_objects ${object})
endforeach()

set(dos_elf ${dos_dir}/qtinit.elf)
set(dos_exe ${dos_dir}/QTINIT.EXE)
add_custom_command(
  OUTPUT ${dos_exe} ${dos_dir}/QTINIT.MEM
  COMMAND ${CMAKE_LINKER} -m elf_i386 -T ${dos_services_dir}/dos.ld --orphan-handling=error --no-warn-rwx-segments
          --gc-sections -Map=${dos_dir}/qtinit.map -o ${dos_elf} ${dos_objects}
  COMMAND ${CMAKE_OBJCOPY} -O binary -j .text -j .rodata -j .data ${dos_elf} ${dos_exe}
  COMMAND ${CMAKE_COMMAND} -DEXE=${dos_exe} -DELF=${dos_elf} -DNM=${CMAKE_NM}
          -DMEM=${dos_dir}/QTINIT.MEM -P ${PROJECT_SOURCE_DIR}/cmake/dos_size.cmake
  DEPENDS ${dos_objects} ${dos_services_dir}/dos.ld ${PROJECT_SOURCE_DIR}/cmake/dos_size.cmake
  COMMENT "DOS: linking QTINIT.EXE"
  VERBATIM)
add_custom_target(qtinit_dos ALL DEPENDS ${dos_exe})
