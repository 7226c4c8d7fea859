#pragma once
// The allocator's policy for the whole process, set once at start-up before any thread runs.

// Keeps memory freed by tile pictures with the process for the next pictures: rebuilding the
// grid frees as many pictures as it has just made, and handing that memory back to the system
// only to fault it in again costs a tenth of the rebuild.
void KeepFreedPictureMemory();
