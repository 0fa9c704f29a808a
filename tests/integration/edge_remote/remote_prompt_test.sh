#!/bin/bash
# The remote Edge installation's questions, answered through halvora-invoke without any host: OK with
# an empty host or user asks again and says what is needed, Cancel still cancels, and nothing past the
# questions starts. Needs no SSH host: the answers end the command before any program runs.
#   remote_prompt_test.sh HALVORA_INVOKE
set -u
invoke="$1"
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../support/temp_folder.sh"
make_test_folder work remote-prompt
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
mkdir -p "$HOME"
unset HALVORA_SENTRY_DSN
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

HOST_NEEDED="A host is needed: enter the name or IP address of the Linux host to install the Edge on, or press Cancel."
USER_NEEDED="A user is needed: enter the user that signs in to the host over SSH, or press Cancel."

# Runs the command with the answers (a JSON array); the answer in $out, the harness's lines in $work/err.
run() {
  printf '%s\n' "$1" > "$work/answers.json"
  out=$("$invoke" --no-setup --answers="$work/answers.json" install_remote_edge_stack 2> "$work/err")
}
# The first line of each text input's question in order ("Linux SSH Host:" or the needed words).
questions() {
  sed -n 's/^halvora-invoke: text input "Install Remote Edge Server": [a-z]* "\(.*\)$/\1/p' "$work/err" | sed 's/"$//'
}

echo "== an empty host, then one of blanks: asked again with the words, then Cancel cancels"
run '["", "   ", null]'
[ "$out" = '"Remote Edge installation was cancelled"' ] || fail "empty host: answered $out"
[ "$(questions)" = "$(printf 'Linux SSH Host:\n%s\n%s' "$HOST_NEEDED" "$HOST_NEEDED")" ] ||
  fail "empty host: the questions were: $(questions)"
# Asked again, the question still ends with the field it asks for.
[ "$(grep -c '^Linux SSH Host:"$' "$work/err")" = 2 ] || fail "empty host: the question again does not ask for the host"
grep -q 'file dialog\|confirmation' "$work/err" && fail "empty host: a later question was asked"

echo "== a host after an empty one, an empty user, then Cancel"
run '["", "10.77.0.1", "", null]'
[ "$out" = '"Remote Edge installation was cancelled"' ] || fail "empty user: answered $out"
[ "$(questions)" = "$(printf 'Linux SSH Host:\n%s\nSSH User:\n%s' "$HOST_NEEDED" "$USER_NEEDED")" ] ||
  fail "empty user: the questions were: $(questions)"

echo "== Cancel at once cancels, as before"
run '[null]'
[ "$out" = '"Remote Edge installation was cancelled"' ] || fail "cancel: answered $out"
[ "$(questions)" = "Linux SSH Host:" ] || fail "cancel: the questions were: $(questions)"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all remote question cases passed"
