#pragma once

// The eighteen messages of the image transfer protocol.
#include "comm/it/ack_base.h"
#include "comm/it/checksum_messages.h"
#include "comm/it/erase_reset_requests.h"
#include "comm/it/info_messages.h"
#include "comm/it/it_base.h"
#include "comm/it/memory_messages.h"
#include "comm/it/transfer_messages.h"
