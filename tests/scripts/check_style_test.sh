#!/usr/bin/env bash
# scripts/check-style.sh passes a file laid out and named as the committed configuration says,
# keeps the design's own names, and fails, naming the fault, on one planted violation of each
# kind.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check_script=$root/scripts/check-style.sh
# shellcheck source=planted_support.sh
source "$root/tests/scripts/planted_support.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

good='#include <string>

namespace demo {

constexpr int kLimit = 3;

class Counter {
public:
    int next_value() { return ++count_; }
    // A name the design gives keeps its form.
    void StoreFileWithOwner(const std::string& owner_pubkey) { owner_ = owner_pubkey; }

private:
    int count_ = 0;
    std::string owner_;
};

}  // namespace demo
'
printf '%s' "$good" >"$work/good.cpp"
if ! out=$("$check_script" "$work/good.cpp" 2>&1); then
  echo "FAIL: a well-formed file does not pass:"
  echo "$out"
  exit 1
fi

# A body of 101 statements, one a line.
long=$(for _ in $(seq 101); do printf '%s' '        ++count_;\n'; done)
# name | sed expression planting the fault in the good file | what the report must say
cases=(
  "function length|s/    int next_value() { return ++count_; }/    int next_value() {\\n${long}        return count_;\\n    }/|function .next_value. exceeds recommended size"
  'layout|s/    int count_ = 0;/  int count_ = 0;/|not laid out as .clang-format says'
  'function name|s/next_value/NextValue/|invalid case style for method .NextValue.'
  'type name|s/class Counter/class counter_type/|invalid case style for class .counter_type.'
  'private member suffix|s/count_/count/g|invalid case style for private member .count.'
  'constant prefix|s/kLimit/limit/|invalid case style for constexpr variable .limit.'
  'parameter name|s/owner_pubkey/ownerPubkey/g|invalid case style for parameter .ownerPubkey.'
)
plant() { printf '%s' "$good" | sed "$1" >"$work/bad.cpp"; }
check() { "$check_script" "$work/bad.cpp"; }
run_planted "${cases[@]}"
exit $fail
