// The PNG and JPEG decoders' bodies, for builds without Debian's libstb.a.
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
