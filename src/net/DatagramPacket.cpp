/*
 * Renders a datagram's bytes as a dump, without address or port.
 */
#include "net/DatagramPacket.h"

DatagramPacket::~DatagramPacket() = default;

String DatagramPacket::toString() const
{
    return String::dumpMemory(_data.pointer, _data.length);
}
