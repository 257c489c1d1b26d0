#!/usr/bin/env bash
# Installs the npm packages of the browser tests (tests/browser) as the lock file pins them;
# nothing is done when every one is already there at its version. No browser is downloaded:
# the tests drive the system's Chromium, which scripts/setup.sh installs.
set -euo pipefail
cd "$(dirname "$0")/../tests/browser"
if node -e '
  const fs = require("fs");
  const lock = require("./package-lock.json");
  for (const [path, pkg] of Object.entries(lock.packages)) {
    if (!path) continue;
    const file = path + "/package.json";
    if (!fs.existsSync(file) || JSON.parse(fs.readFileSync(file, "utf8")).version !== pkg.version) process.exit(1);
  }' 2>/dev/null; then
  exit 0
fi
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
