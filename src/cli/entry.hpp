#pragma once

// One run of `vt-anpr`: the image-path rewrite, the parse, the dispatch and the exit status.

#include "cli/args.hpp"

namespace vantoria::cli {

// A first word that is no command word and no option but names an image (it holds ".", "/",
// "\" or "*", or an entry of that name exists; the empty word is the working directory) gets
// `read` put before it.
Words rewrite_image_path(Words words);

// The words after the program name in, the process's exit status out.
int run(const Words& words);

}  // namespace vantoria::cli
