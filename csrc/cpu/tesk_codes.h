// The trellis codes, by the number the operators, the decoders and the
// encoder all take (tesk.CODES in Python lists their names in this order).
#pragma once

namespace tesk_cpu {

enum Code : int { CODE_3INST = 0, CODE_BYTESUM = 1, CODE_COUNT = 2 };

}  // namespace tesk_cpu
