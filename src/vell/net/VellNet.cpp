// The network singleton.
#include "net/VellNet.h"

VellNet* VeNet = new VellNet;
