// The integer types of the support layer, by width, as the library names
// them (the public header declares the same ones), and the DOS-packed
// stamp the date routines take by pointer.
#pragma once

typedef unsigned char byte;
typedef unsigned short word;
typedef signed short sword;
typedef unsigned int dword;
typedef signed int sdword;

struct _stamp;
