// The service joins the layers: the lower ones call up through hooks, set here once
// before any thread starts (by Run, and by tests and fuzz targets that drive the
// pieces without Run).
#pragma once

void InstallLayerHooks();
