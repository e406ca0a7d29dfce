# The tokenizer's vocabulary table, generated from npm tiktoken (shared with the fuzz build).
include(${CMAKE_SOURCE_DIR}/src/ai/gen/cl100k_table.cmake)
target_sources(tarnowick_core PRIVATE ${TARNOWICK_CL100K_ASM})
add_dependencies(tarnowick_core tarnowick_cl100k_table)
