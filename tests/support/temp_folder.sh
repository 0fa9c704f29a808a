# Sourced by the shell tests: temporary folders removed when the script ends, whether it passed, failed
# or was stopped (TERM, INT or HUP), after the script's own clean-up steps. HALVORA_KEEP_TEST_FILES=1
# keeps them and says where they are.
#   source "<source>/tests/support/temp_folder.sh"
#   make_test_folder work invoke-test        # $work: a new folder <TMPDIR or /tmp>/invoke-test-XXXXXX
#   on_test_exit stop_servers                # a command run at the end, before the folders go
# The script must not set an EXIT trap of its own (on_test_exit adds to this one).

_test_folders=()
_test_exit_steps=()

make_test_folder() {
  local _path
  _path=$(mktemp -d "${TMPDIR:-/tmp}/${2:-halvora-test}-XXXXXX") || { echo "cannot make a temporary folder" >&2; exit 1; }
  _test_folders+=("$_path")
  printf -v "$1" %s "$_path"
}

on_test_exit() { _test_exit_steps+=("$*"); }

_test_exit() {
  local step folder deadline
  for step in "${_test_exit_steps[@]}"; do eval "$step" || true; done
  for folder in "${_test_folders[@]}"; do
    if [[ ${HALVORA_KEEP_TEST_FILES:-0} != 0 ]]; then
      echo "kept test files in $folder" >&2
      continue
    fi
    # A helper that is still ending (WebKit's, for one) can add files for a moment: try again a while.
    deadline=$((SECONDS + 10))
    until rm -rf "$folder" 2>/dev/null || ((SECONDS >= deadline)); do sleep 0.1; done
  done
}

trap _test_exit EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
