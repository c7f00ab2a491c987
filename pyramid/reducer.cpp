/*
 * Fails every reduction: ok stays false, the error names the working copy.
 */
#include "pyramid/reducer.h"

ReduceResult reduce_level(const std::string& working_copy,
                          const std::string&) {
  ReduceResult result;
  result.error = working_copy + ": not yet";
  return result;
}
