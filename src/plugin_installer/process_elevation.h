#pragma once
// Whether this process has administrator standing: its token is elevated. The run's claim of it
// (the "priv-admin" marker) and the VSTO runtime's install, which only an administrator can make,
// both ask. Any thread.

bool IsProcessElevated();
