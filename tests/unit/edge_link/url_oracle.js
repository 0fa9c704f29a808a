// Parses every URL text of a JSON array file with Node's WHATWG URL and prints the results as JSON.
'use strict';
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((text) => {
  try {
    const u = new URL(text);
    return { ok: true, href: u.href, origin: u.origin, host: u.host, port: u.port, pathname: u.pathname };
  } catch (e) {
    return { ok: false };
  }
});
process.stdout.write(JSON.stringify(out));
