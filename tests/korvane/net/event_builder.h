// Event datagrams built by hand, as the module sends them, for the receiving side's tests.
#pragma once
#include "loader/platform.h"

#include <string>
#include <vector>

std::vector<u8> make_event(u8 type, u8 platform, const std::vector<u8>& payload);
std::vector<u8> text_bytes(const std::string& text);
// The 250-byte mod data payload: identifier and data, each NUL-padded to its field.
std::vector<u8> mod_data_payload(const std::string& id, const std::string& data);
