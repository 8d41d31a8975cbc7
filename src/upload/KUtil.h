#pragma once
// Small helpers of camera upload.
#include "platform/Value.h"

namespace kavlo {

class KUtil {
public:
    // Moves a reminder's time out of the night, in the device's time zone: 23:mm goes
    // back to 22:30 of the same day, 00:mm to 08:mm back to 22:00 of the day before
    // (seconds unchanged); 09:00 to 22:59 stay.
    static platform::Date padDate(platform::Date date);
};

}  // namespace kavlo
