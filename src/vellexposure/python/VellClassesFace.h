// The script face of the class registry (`vell.classes`): its methods, added to the registry's
// class description by the registry itself.
#pragma once

#include "VellClasses.h"

void VellAddClassesMethods(Ve::ClassBuilder<VellClasses>& c);
