// The Halcyonix device library's object layer: Link, Module, EntityClass and the entity classes,
// in namespace Voltaris::Halcyonix. It includes the function layer (halcyonix.h) too.
#ifndef HALCYONIX_HPP
#define HALCYONIX_HPP

#include "halcyonix.h"

#include "Link.hpp"
#include "Module.hpp"
#include "EntityClass.hpp"

#include "entities/SystemClass.hpp"
#include "entities/AppClass.hpp"
#include "entities/MuxClass.hpp"
#include "entities/PointerClass.hpp"
#include "entities/I2CClass.hpp"
#include "entities/RCServoClass.hpp"
#include "entities/SignalClass.hpp"
#include "entities/EqualizerClass.hpp"
#include "entities/USBClass.hpp"
#include "entities/AnalogClass.hpp"
#include "entities/DigitalClass.hpp"
#include "entities/RailClass.hpp"
#include "entities/TemperatureClass.hpp"
#include "entities/RelayClass.hpp"
#include "entities/UARTClass.hpp"
#include "entities/PowerDeliveryClass.hpp"
#include "entities/PortClass.hpp"
#include "entities/USBSystemClass.hpp"
#include "entities/EthernetClass.hpp"
#include "entities/PoEClass.hpp"
#include "entities/HDBaseTClass.hpp"
#include "entities/StoreClass.hpp"
#include "entities/TimerClass.hpp"
#include "entities/ClockClass.hpp"

#endif
