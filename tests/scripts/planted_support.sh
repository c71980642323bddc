# Shared by the checks' planted-violation tests. run_planted CASES...: each case is
# "name|planting commands|what the report must say"; for each, plant (a function the test
# defines, given the planting commands) prepares the input and check (another) runs the
# check on it. Sets fail=1 when a check passes or its report lacks the text (an ERE).
run_planted() {
  local c name plant expect out
  fail=0
  for c in "$@"; do
    IFS='|' read -r name plant expect <<<"$c"
    plant "$plant"
    if out=$(check 2>&1); then
      echo "FAIL: $name: the check passed"
      fail=1
    elif ! grep -qE -- "$expect" <<<"$out"; then
      echo "FAIL: $name: the report does not say \"$expect\":"
      echo "$out"
      fail=1
    else
      echo "ok: $name"
    fi
  done
}
