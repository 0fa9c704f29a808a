set -eu
umask 077
data_dir="$HOME/.local/share/halvora-edge"
compose_dir="$data_dir/compose"
# A deployment cut off between its two renames left the previous live folder aside: put it back.
if [ ! -e "$compose_dir" ]; then
  for old in "$data_dir"/.compose-old-*; do
    if [ -d "$old" ]; then mv "$old" "$compose_dir"; break; fi
  done
fi
if [ -d "$data_dir" ]; then
  rm -rf "$data_dir"/.compose-new-* "$data_dir"/.compose-old-*
fi
if [ -f "$compose_dir/.env" ]; then
  printf '__HALVORA_EDGE_ENV_V1__\n'
  cat "$compose_dir/.env"
elif [ -d "$compose_dir" ] && [ -n "$(ls -A "$compose_dir")" ]; then
  echo "Existing remote Compose directory has no .env; refusing to rotate credentials." >&2
  exit 23
fi
