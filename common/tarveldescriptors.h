// Standard descriptors 0, 1 and 2: kept valid at start-up, let go of when detaching.
#pragma once

// A closed standard descriptor would be reused by the next open (the target file or
// a pipe), which then could be mistaken for standard input or output: /dev/null
// takes the place of every closed one.
void tarvel_fill_standard_descriptors(void);

// Puts /dev/null on standard input, output and error, so that a process that detached
// no longer holds its caller's pipes open.
void tarvel_release_standard_descriptors(void);
