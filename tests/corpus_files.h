// The public corpus, for the differential tests: its files as test parameters.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The folder of one kind in the corpus (TARVEL_CORPUS_DIR/kind).
std::string corpus_folder(const std::string& kind);

// The files below the kind's folder whose extension is one of `extensions`, as
// paths relative to it, sorted. When the folder is absent: one empty name, the
// case that skips with a message.
std::vector<std::string> corpus_files(const std::string& kind,
                                      std::initializer_list<const char*> extensions);

// A test name for a file parameter: its path with every other character than
// letters and digits made '_'; "absent" for the empty name.
std::string corpus_test_name(const testing::TestParamInfo<std::string>& info);
