// The build-time text: the digits of the build moment, year to second
// ("20241025094231"), set by start-up from the text built into the program
// and shown by the control plug-in, logged, registered as the process
// variable "buildtime" and filled into "$buildtime$" of file names.
//
//   prjconf::SetBuildTimeText("20241025094231");
//   std::string t = prjconf::BuildTimeText();
//
// Thread safety: both functions may be called from any thread (the text is
// replaced as a whole under a lock).
#pragma once

#include <string>

namespace prjconf {

// "" until set.
std::string BuildTimeText();
void SetBuildTimeText(std::string text);

}  // namespace prjconf
