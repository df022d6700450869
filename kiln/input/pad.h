/* The pad interface in the style of the console SDK's pad library: four PADStatus records read once per retrace,
 * rumble motors, and the mapping records of the default tables. Game thread only. */
#pragma once

#include <SDL3/SDL.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each value is a single bit, so buttons combine by OR: left together with A is 0x0101. They must
   fit the 16-bit button field. */
#define PAD_BUTTON_LEFT 0x0001
#define PAD_BUTTON_RIGHT 0x0002
#define PAD_BUTTON_DOWN 0x0004
#define PAD_BUTTON_UP 0x0008
#define PAD_TRIGGER_Z 0x0010
#define PAD_TRIGGER_R 0x0020
#define PAD_TRIGGER_L 0x0040
#define PAD_BUTTON_A 0x0100
#define PAD_BUTTON_B 0x0200
#define PAD_BUTTON_X 0x0400
#define PAD_BUTTON_Y 0x0800
#define PAD_BUTTON_START 0x1000

/* PADRead stores one of these in err. PADClamp and PADClampCircle skip every record whose err is
   not PAD_ERR_NONE. */
#define PAD_ERR_NONE 0
#define PAD_ERR_NO_CONTROLLER (-1)

/* Commands for PADControlMotor; any other value starts and stops nothing. */
#define PAD_MOTOR_STOP 0
#define PAD_MOTOR_RUMBLE 1
#define PAD_MOTOR_STOP_HARD 2

/* The first 12 bytes are the console SDK's record; the extra buttons of a PC controller follow. */
typedef struct PADStatus {
    uint16_t button;
    int8_t stickX;
    int8_t stickY;
    int8_t substickX;
    int8_t substickY;
    uint8_t triggerL;
    uint8_t triggerR;
    uint8_t analogA;
    uint8_t analogB;
    /* Check this before using the other fields: PADRead sets it for a port it could not read. */
    int8_t err;
    /* Fills the twelfth byte, so extraButtons starts at offset 12 with no hidden gap. */
    uint8_t padding;
    uint32_t extraButtons;
} PADStatus;

typedef struct PADButtonMapping {
    uint32_t nativeButton; /* SDL gamepad button 0..25, 0xFFFFFFFF none */
    uint16_t padButton;
} PADButtonMapping;

typedef struct PADAxisMapping {
    int32_t nativeAxis;      /* SDL gamepad axis 0..5, -1 none */
    int32_t nativeDirection; /* 1 positive half, -1 negative half */
    int32_t nativeButton;    /* SDL gamepad button used instead of an axis, -1 none */
    /* Same numbering as PADGetAxisName: each stick axis takes two entries, positive half first,
       and 8 and 9 are the triggers. */
    uint16_t padAxis;        /* 0..9 */
} PADAxisMapping;

/* Result of PADGetNativeAxisPulled; an axis of -1 with direction 1 means nothing was pulled. */
typedef struct PADNativeAxis {
    int32_t nativeAxis;
    int32_t nativeDirection;
} PADNativeAxis;

bool PADInit(void);
/* status must point to four records, all of which are overwritten. The result is a mask of ports
   that can rumble, with port 0 in the top bit. */
uint32_t PADRead(PADStatus* status);
void PADControlMotor(int32_t port, uint32_t command);
/* commands must hold four entries, one per port in order. */
void PADControlAllMotors(const uint32_t* commands);

void PADClamp(PADStatus* status);
void PADClampCircle(PADStatus* status);
void ClampStick(int8_t* x, int8_t* y, int32_t max, int32_t xy, int32_t min);
void ClampCircle(int8_t* x, int8_t* y, int32_t radius, int32_t min);
void ClampTrigger(uint8_t* trigger, uint8_t min, uint8_t max);

void PADSetSpec(uint32_t spec);
void PADSetAnalogMode(uint32_t mode);
bool PADRecalibrate(uint32_t mask);
bool PADReset(uint32_t mask);

/* Indexes for the ForIndex calls run from 0 to one less than this count; past the end they give
   null or 0. */
uint32_t PADCount(void);
const void* __PADGetControllerForIndex(uint32_t index);
const char* PADGetNameForControllerIndex(uint32_t index);
SDL_Gamepad* PADGetSDLGamepadForIndex(uint32_t index);
int32_t PADGetControllerTypeForIndex(uint32_t index);
void PADSetPortForIndex(uint32_t index, int32_t port);
int32_t PADGetIndexForPort(uint32_t port);
void PADClearPort(uint32_t port);

void PADSetVirtualStatus(uint32_t port, const PADStatus* status);
void PADClearVirtualStatus(uint32_t port);
void PADClearAllVirtualStatus(void);
bool PADConsumeCancellation(uint32_t port);
bool PADIsInputCaptured(uint32_t port);
void PADBlockInput(bool block);

void PADGetVidPid(uint32_t port, uint32_t* vid, uint32_t* pid);
const char* PADGetName(uint32_t port);
int32_t PADGetControllerType(uint32_t port);
bool PADIsGCAdapter(uint32_t port);
/* Returns an SDL_PowerState value, or -1 without a controller. percent may be null. */
int32_t PADGetBatteryState(uint32_t port, float* percent);

const char* PADGetButtonName(uint16_t button);
const char* PADGetNativeButtonName(uint32_t button);
const char* PADGetAxisName(uint32_t axis);
const char* PADGetAxisDirectionLabel(uint32_t axis);
const char* PADGetNativeAxisName(uint32_t axis);
int32_t PADGetNativeButtonPressed(uint32_t port);
PADNativeAxis PADGetNativeAxisPulled(uint32_t port);

bool PADSetColor(uint32_t port, uint8_t red, uint8_t green, uint8_t blue);
bool PADGetColor(uint32_t port, uint8_t* red, uint8_t* green, uint8_t* blue);
bool PADHasLED(uint32_t port);
bool PADHasSensor(uint32_t port, uint32_t sensor);
bool PADSetSensorEnabled(uint32_t port, uint32_t sensor, bool enable);
/* Fails while the port's input is captured, as well as for a null buffer or a count below 1. */
bool PADGetSensorData(uint32_t port, uint32_t sensor, float* values, int32_t count);

bool PADSupportsRumbleIntensity(uint32_t port);
/* Both pointers must be valid: they are zeroed before support is checked, so a failed call leaves
   0, 0. */
bool PADGetRumbleIntensity(uint32_t port, uint16_t* low, uint16_t* high);
bool PADSetRumbleIntensity(uint32_t port, uint16_t low, uint16_t high);
bool PADCanForceDeviceRumble(uint32_t port);
bool PADGetForceDeviceRumble(uint32_t port);
bool PADSetForceDeviceRumble(uint32_t port, bool on);

#ifdef __cplusplus
}
/* The 12-byte SDK part plus four bytes of extra buttons; a new or resized field breaks this check. */
static_assert(sizeof(PADStatus) == 16);
/* Six bytes of fields plus two of tail padding, from the alignment of nativeButton. */
static_assert(sizeof(PADButtonMapping) == 8);
static_assert(sizeof(PADAxisMapping) == 16);
#endif
