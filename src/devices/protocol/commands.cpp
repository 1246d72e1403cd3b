#include "devices/protocol/commands.h"

namespace talvenor::devices::commands {

#define M(E, X) Member<E>{E::X, #X}

const std::array<Member<CtapCommand>, 13> EnumTable<CtapCommand>::members{{
    M(CtapCommand, MAKE_CREDENTIAL),
    M(CtapCommand, GET_ASSERTION),
    M(CtapCommand, GET_INFO),
    M(CtapCommand, CLIENT_PIN),
    M(CtapCommand, RESET),
    M(CtapCommand, GET_NEXT_ASSERTION),
    M(CtapCommand, BIO_ENROLLMENT),
    M(CtapCommand, CREDENTIAL_MANAGEMENT),
    M(CtapCommand, SELECTION),
    M(CtapCommand, CONFIG),
    M(CtapCommand, BIO_ENROLLMENT_PREVIEW),
    M(CtapCommand, CREDENTIAL_MANAGEMENT_PREVIEW),
    M(CtapCommand, VENDOR_LAST),
}};

const std::array<Member<TalvenorCommand>, 5> EnumTable<TalvenorCommand>::members{{
    M(TalvenorCommand, FACTORY_SCREEN_SC1),
    M(TalvenorCommand, GET_PUK),
    M(TalvenorCommand, GET_TALVENOR_INFO),
    M(TalvenorCommand, CRASH_MANAGE),
    M(TalvenorCommand, FW_UPDATE),
}};

const std::array<Member<Sc1SubCommand>, 6> EnumTable<Sc1SubCommand>::members{{
    M(Sc1SubCommand, DISABLE),
    M(Sc1SubCommand, ENABLE),
    M(Sc1SubCommand, LOW_POWER),
    M(Sc1SubCommand, ENTER_BOOTLOADER),
    M(Sc1SubCommand, DEEP_SLEEP),
    M(Sc1SubCommand, FACTORY_RESET),
}};

const std::array<Member<CrashSubCommand>, 3> EnumTable<CrashSubCommand>::members{{
    M(CrashSubCommand, READ),
    M(CrashSubCommand, CLEAR),
    M(CrashSubCommand, INJECT),
}};

const std::array<Member<FwUpdateSubCommand>, 6> EnumTable<FwUpdateSubCommand>::members{{
    M(FwUpdateSubCommand, INIT),
    M(FwUpdateSubCommand, WRITE),
    M(FwUpdateSubCommand, FINALIZE),
    M(FwUpdateSubCommand, STATUS),
    M(FwUpdateSubCommand, ABORT),
    M(FwUpdateSubCommand, APPLY),
}};

const std::array<Member<FwUpdateStatus>, 7> EnumTable<FwUpdateStatus>::members{{
    M(FwUpdateStatus, OK),
    M(FwUpdateStatus, BUSY),
    M(FwUpdateStatus, ERROR),
    M(FwUpdateStatus, BAD_STATE),
    M(FwUpdateStatus, BAD_HASH),
    M(FwUpdateStatus, BAD_SIZE),
    M(FwUpdateStatus, RETRY_AFTER),
}};

const std::array<Member<FwUpdateState>, 7> EnumTable<FwUpdateState>::members{{
    M(FwUpdateState, IDLE),
    M(FwUpdateState, ERASING),
    M(FwUpdateState, RECEIVING),
    M(FwUpdateState, FINALIZING),
    M(FwUpdateState, READY),
    M(FwUpdateState, ERROR),
    M(FwUpdateState, WAITING_DISCONNECT),
}};

const std::array<Member<TalvenorInfoKey>, 16> EnumTable<TalvenorInfoKey>::members{{
    M(TalvenorInfoKey, SERIAL),
    M(TalvenorInfoKey, FW_VERSION),
    M(TalvenorInfoKey, HW_VERSION_STR),
    M(TalvenorInfoKey, HW_VERSION_NUM),
    M(TalvenorInfoKey, PIN_SET),
    M(TalvenorInfoKey, FP_TEMPLATES),
    M(TalvenorInfoKey, BATTERY_VOLTAGE_MV),
    M(TalvenorInfoKey, BATTERY_LEVEL),
    M(TalvenorInfoKey, BATTERY_LEVEL_FULL),
    M(TalvenorInfoKey, BL_VERSION),
    M(TalvenorInfoKey, MS_ASSERTION),
    M(TalvenorInfoKey, CRASH_AVAILABLE),
    M(TalvenorInfoKey, API_VERSION),
    M(TalvenorInfoKey, API_FEATURES),
    M(TalvenorInfoKey, BL_PK_PREFIX),
    M(TalvenorInfoKey, BATTERY_CHARGING),
}};

const std::array<Member<CtapError>, 48> EnumTable<CtapError>::members{{
    M(CtapError, SUCCESS),
    M(CtapError, INVALID_COMMAND),
    M(CtapError, INVALID_PARAMETER),
    M(CtapError, INVALID_LENGTH),
    M(CtapError, INVALID_SEQ),
    M(CtapError, TIMEOUT),
    M(CtapError, CHANNEL_BUSY),
    M(CtapError, LOCK_REQUIRED),
    M(CtapError, INVALID_CHANNEL),
    M(CtapError, CBOR_UNEXPECTED_TYPE),
    M(CtapError, INVALID_CBOR),
    M(CtapError, MISSING_PARAMETER),
    M(CtapError, LIMIT_EXCEEDED),
    M(CtapError, UNSUPPORTED_EXTENSION),
    M(CtapError, CREDENTIAL_EXCLUDED),
    M(CtapError, PROCESSING),
    M(CtapError, INVALID_CREDENTIAL),
    M(CtapError, USER_ACTION_PENDING),
    M(CtapError, OPERATION_PENDING),
    M(CtapError, NO_OPERATIONS),
    M(CtapError, UNSUPPORTED_ALGORITHM),
    M(CtapError, OPERATION_DENIED),
    M(CtapError, KEY_STORE_FULL),
    M(CtapError, NO_OPERATION_PENDING),
    M(CtapError, UNSUPPORTED_OPTION),
    M(CtapError, INVALID_OPTION),
    M(CtapError, KEEPALIVE_CANCEL),
    M(CtapError, NO_CREDENTIALS),
    M(CtapError, USER_ACTION_TIMEOUT),
    M(CtapError, NOT_ALLOWED),
    M(CtapError, PIN_INVALID),
    M(CtapError, PIN_BLOCKED),
    M(CtapError, PIN_AUTH_INVALID),
    M(CtapError, PIN_AUTH_BLOCKED),
    M(CtapError, PIN_NOT_SET),
    M(CtapError, PIN_REQUIRED),
    M(CtapError, PIN_POLICY_VIOLATION),
    M(CtapError, PIN_TOKEN_EXPIRED),
    M(CtapError, REQUEST_TOO_LARGE),
    M(CtapError, ACTION_TIMEOUT),
    M(CtapError, UP_REQUIRED),
    M(CtapError, UV_BLOCKED),
    M(CtapError, OTHER),
    M(CtapError, SPEC_LAST),
    M(CtapError, EXTENSION_FIRST),
    M(CtapError, EXTENSION_LAST),
    M(CtapError, VENDOR_FIRST),
    M(CtapError, VENDOR_LAST),
}};

#undef M

}  // namespace talvenor::devices::commands
