#pragma once
// A network of the test's own: a new network namespace whose loopback is up and empty, so that
// a fixed port (the map service's default one) is free whatever else runs on the machine. Child
// processes share it. An X server reached through its socket file stays reachable.

// Enters such a namespace, as root or through a user namespace of the caller's own identity;
// to be called before any thread starts. False when the system allows neither.
bool EnterOwnLoopback();
// Whether EnterOwnLoopback succeeded in this process.
bool HasOwnLoopback();
