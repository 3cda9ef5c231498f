#include "sim/package/package.h"

#include "platform/win32/process.h"
#include "sim/apps/rarorodeduror_module.h"

int CvnBtAudioServ_wmain(int argc, wchar_t** argv);

namespace sim::package {

void install_files() {
  platform::win32::Image service;
  service.path = kServicePath;
  service.entry = &CvnBtAudioServ_wmain;
  service.version = platform::win32::FileVersion{kServiceVersion[0], kServiceVersion[1], kServiceVersion[2],
                                                 kServiceVersion[3]};
  service.imports = {{L"VavOrureVo.dll", {7, 8}, {}},
                     {sim::rarorodeduror::kModuleName,
                      {},
                      {"RarOrodeDurorConnect", "RarOrodeDurorDisconnect", "RarOrodeDurorPlay", "RarOrodeDurorPause",
                       "RarOrodeDurorNextTrack", "RarOrodeDurorPrevTrack", "RarOrodeDurorAvrcpServiceStop",
                       "RarOrodeDurorSetBtAddr"}}};
  platform::win32::install_image(service);
  sim::rarorodeduror::install();
}

}  // namespace sim::package
