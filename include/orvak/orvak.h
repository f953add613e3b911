// Everything of orvak's public interface, for programs that want it all.
#ifndef ORVAK_ORVAK_H_
#define ORVAK_ORVAK_H_

#include "orvak/backup.h"
#include "orvak/blob.h"
#include "orvak/conn.h"
#include "orvak/context.h"
#include "orvak/error.h"
#include "orvak/func.h"
#include "orvak/hooks.h"
#include "orvak/interrupt.h"
#include "orvak/orvakvfs/orvakvfs.h"
#include "orvak/sealvfs/sealvfs.h"
#include "orvak/stmt.h"
#include "orvak/transaction.h"
#include "orvak/value.h"
#include "orvak/version.h"
#include "orvak/vfs/const.h"
#include "orvak/vfs/vfs.h"
#include "orvak/vtab.h"

#endif  // ORVAK_ORVAK_H_
