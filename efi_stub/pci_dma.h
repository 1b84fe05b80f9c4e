// Stops PCI bus-master DMA before the exit from boot services.
#pragma once

void stop_bridge_dma();
