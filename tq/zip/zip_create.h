// New ZIP archives from files and folders, and the rule on which passwords ZIP can carry.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "tq/ops/c_types.h"

namespace tq {

struct OpEnv;

// While set, creation accepts passwords with any bytes. Nothing in the library sets it.
extern std::atomic<bool> zip_test_any_password;

// Empty, or every byte in 0x20..0x7F.
bool zip_password_usable(const std::string& password);

// 0, 1 cancelled, 5 with new serious problems, 6, 9 nothing to add, 12 nothing could be
// read, 14 a password ZIP cannot carry, or what preparing and placing the output gave.
tq_result create_zip(const std::string& target, const std::vector<std::string>& inputs,
                     const tq_create_options& options, OpEnv& env);

}  // namespace tq
