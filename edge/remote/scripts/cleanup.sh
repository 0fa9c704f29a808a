rm -rf "$HOME/.local/share/halvora-edge/.staging-__STAGING_ID__"
