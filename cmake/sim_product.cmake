# The simulated board as a product: libbsp-sim.so.1, the same library with the
# simulated board as its port (SONAME libbsp.so.1, the same version script),
# installed in <libdir>/bsp-sim/ with its default board description and a
# libbsp.so.1 link, so that only a library path chosen on purpose (bsp-sim
# sets it) makes a program use it; and the bsp-sim launcher.
#
# The board description is JSON, read with nlohmann-json (header-only). A
# cross build uses the host's copy of the header through a directory that
# holds only it, so no other host header reaches the cross compiler.
find_path(BSP_JSON_DIR nlohmann/json.hpp PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT BSP_JSON_DIR)
  message(FATAL_ERROR "nlohmann/json.hpp not found (Debian: nlohmann-json3-dev); run scripts/install-deps.sh")
endif()
set(BSP_JSON_INCLUDE ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${BSP_JSON_INCLUDE})
if(NOT EXISTS ${BSP_JSON_INCLUDE}/nlohmann)
  file(CREATE_LINK ${BSP_JSON_DIR}/nlohmann ${BSP_JSON_INCLUDE}/nlohmann SYMBOLIC)
endif()
target_include_directories(bsp_sim SYSTEM PRIVATE ${BSP_JSON_INCLUDE})

set(BSP_SIM_LIBDIR ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}/bsp-sim)
set(BSP_SIM_BINDIR ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_BINDIR})

# The simulated board's objects for the shared library; the start of the
# simulated build (tools/bsp-sim/load.cpp) comes last, so it runs after the
# library's own initialisers.
add_library(bsp_sim_objects OBJECT ${BSP_SIM_SRCS} tools/bsp-sim/load.cpp)
target_include_directories(bsp_sim_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_include_directories(bsp_sim_objects SYSTEM PRIVATE ${BSP_JSON_INCLUDE})
target_compile_definitions(bsp_sim_objects PRIVATE _GNU_SOURCE=1 BSP_BUILDING_LIBRARY=1)
target_compile_options(bsp_sim_objects PRIVATE -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden)

add_library(bsp_simlib SHARED $<TARGET_OBJECTS:bsp_objects> $<TARGET_OBJECTS:bsp_sim_objects>)
add_dependencies(bsp_simlib bsp_version_script)
set_target_properties(bsp_simlib PROPERTIES OUTPUT_NAME bsp-sim SUFFIX ".so.1" NO_SONAME ON
  LIBRARY_OUTPUT_DIRECTORY ${BSP_SIM_LIBDIR} LINK_DEPENDS ${BSP_VERSION_SCRIPT})
# Internal calls bind inside the library, as in the board library.
target_link_options(bsp_simlib PRIVATE -Wl,-soname,libbsp.so.1 -Wl,--version-script=${BSP_VERSION_SCRIPT} -Wl,--no-undefined
  -Wl,-Bsymbolic-functions)
target_link_libraries(bsp_simlib PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
add_custom_command(TARGET bsp_simlib POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink libbsp-sim.so.1 ${BSP_SIM_LIBDIR}/libbsp.so.1)
# The default board description and its image beside the library, as installed.
add_custom_target(bsp_sim_board ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BSP_SIM_LIBDIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_SOURCE_DIR}/sim/product/board.json
          ${CMAKE_CURRENT_SOURCE_DIR}/sim/product/boot.img ${BSP_SIM_LIBDIR}/)
add_dependencies(bsp_simlib bsp_sim_board)

# bspsh --sim runs on the board of the same description (the one beside the
# simulated library, found from where bspsh lies: the same relative path in
# the build tree and where it is installed).
file(RELATIVE_PATH BSPSH_SIM_BOARD_REL /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR}/bsp-sim/board.json)
target_compile_definitions(bspsh PRIVATE BSPSH_SIM_BOARD_REL="${BSPSH_SIM_BOARD_REL}")
set_target_properties(bspsh PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BSP_SIM_BINDIR})
add_dependencies(bspsh bsp_sim_board)

# The launcher finds the library relative to itself, the same way in the
# build tree and where it is installed.
file(RELATIVE_PATH BSP_SIM_LIB_REL /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR}/bsp-sim)
add_executable(bsp-sim tools/bsp-sim/launcher.cpp)
target_compile_definitions(bsp-sim PRIVATE _GNU_SOURCE=1 BSP_SIM_LIB_REL="${BSP_SIM_LIB_REL}")
set_target_properties(bsp-sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BSP_SIM_BINDIR})
add_dependencies(bsp-sim bsp_simlib)

# The example host application: plain C against the public headers and the
# board build of the library (scripts/check-sim.sh builds it again against
# the installed package with pkg-config).
add_executable(sim_boot_counter examples/sim-host/boot_counter.c)
target_link_libraries(sim_boot_counter PRIVATE bsp)

install(TARGETS bsp_simlib LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/bsp-sim)
install(FILES sim/product/board.json sim/product/boot.img sim/product/board-description.md
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/bsp-sim)
install(CODE "file(CREATE_LINK libbsp-sim.so.1 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/bsp-sim/libbsp.so.1\" SYMBOLIC)")
install(TARGETS bsp-sim bspsh RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES tools/bsp-sim/bsp-sim.1 tools/bspsh.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES examples/sim-host/boot_counter.c DESTINATION ${CMAKE_INSTALL_DATADIR}/bsp/examples)

if(BSP_BUILD_TESTS)
  # The simulated library exports exactly what the board library does.
  add_executable(export_test_sim tests/export_test.cpp tests/lsan_suppressions.cpp)
  target_compile_definitions(export_test_sim PRIVATE
    BSP_SHARED_LIB="$<TARGET_FILE:bsp_simlib>"
    BSP_EXPORTS_LIST="${PROJECT_SOURCE_DIR}/exports.list")
  target_link_libraries(export_test_sim PRIVATE gtest_main ${CMAKE_DL_LIBS})
  add_dependencies(export_test_sim bsp_simlib)
  # It loads and unloads the library in one process, so it runs on a board
  # without a log window (attaching one is meant to last the process).
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/sim-symbols-only.json "{\"name\": \"symbols only\"}\n")
  gtest_discover_tests(export_test_sim DISCOVERY_TIMEOUT 120 TEST_PREFIX "sim."
    PROPERTIES ENVIRONMENT "BSP_SIM_BOARD=${CMAKE_CURRENT_BINARY_DIR}/sim-symbols-only.json")

  # Host programs on the simulated board through the launcher, and the board
  # library checked for any way into the simulation.
  add_executable(sim_product_test tests/sim_product_test.cpp)
  target_compile_definitions(sim_product_test PRIVATE _GNU_SOURCE=1
    BSP_SIM_LAUNCHER="$<TARGET_FILE:bsp-sim>"
    BSP_SIM_EXAMPLE="$<TARGET_FILE:sim_boot_counter>"
    BSP_SIM_LIB="$<TARGET_FILE:bsp_simlib>"
    BSP_BOARD_LIB="$<TARGET_FILE:bsp>"
    BSP_BOARD_STATIC_LIB="$<TARGET_FILE:bsp_static>"
    BSPSH_PATH="$<TARGET_FILE:bspsh>")
  target_link_libraries(sim_product_test PRIVATE gtest_main)
  add_dependencies(sim_product_test bsp-sim sim_boot_counter bsp_simlib bsp bsp_static bspsh)
  gtest_discover_tests(sim_product_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endif()
