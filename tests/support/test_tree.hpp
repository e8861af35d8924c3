// Everything the tests share, in one include: scratch folders, whole-file helpers, made-up
// contents, images read back, child processes, and the program's fixed texts.
#ifndef TARNVIK_TESTS_SUPPORT_TEST_TREE_HPP
#define TARNVIK_TESTS_SUPPORT_TEST_TREE_HPP

#include "support/expected_output.hpp"
#include "support/file_helpers.hpp"
#include "support/image_bytes.hpp"
#include "support/pattern.hpp"
#include "support/program_runner.hpp"
#include "support/scratch_folder.hpp"

#endif
