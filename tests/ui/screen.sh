# Sourced by the GUI tests that look at the screen and click as a person would, after gui_session.sh
# and with `pointer` set to the x11-pointer tool: screenshots, the words on them (screen_text.py)
# and clicks on a word. Waits are bounded by time, not by tries: one OCR pass can take seconds on a
# busy machine.
screen_text=(/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/screen_text.py")
shot=$tmp/screen.png

wait_for() {  # seconds, command...
  local deadline=$((SECONDS + $1)); shift
  while ((SECONDS < deadline)); do "$@" && return 0; sleep 0.3; done
  return 1
}
snap() { import -window root "$shot" 2>/dev/null; }
# Whether the screen shows text matching the extended regular expression (upper-case words).
screen_says() { snap && "${screen_text[@]}" text "$shot" | grep -Eq "$1"; }
# Clicks WORD (nearest to the word ROW on its line, when given) where the screen shows it.
click_word() {
  local at
  snap && at=$("${screen_text[@]}" find "$shot" "$@") || return 1
  # shellcheck disable=SC2086
  "$pointer" click $at
}
