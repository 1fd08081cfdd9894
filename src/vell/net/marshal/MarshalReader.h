// The reader's table of 64 tag readers, filled once by InitMarshal.
#pragma once

void MarshalReaderInstall();
bool MarshalReaderTypesReady();
