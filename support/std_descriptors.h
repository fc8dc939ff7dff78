// Standard descriptors: a program started with descriptor 0, 1 or 2 closed
// would hand that number to the first file it opens, and its banner or its
// warnings would then be written into that file.
#pragma once

/* API */
// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Called
// first thing in every main. When /dev/null cannot be opened the program
// ends with status 1.
void std_descriptors_open(void);
