#pragma once

// Every JSON message exchanged with the authentication server and sent on the
// control channel.
#include "JsonAuthenticationRequest.h"
#include "JsonAuthenticationResponse.h"
#include "JsonConfigurationRequest.h"
#include "JsonEncryptedMessage.h"
#include "JsonEndpointsRequest.h"
#include "JsonEndpointsResponse.h"
#include "JsonHeartbeat.h"
#include "JsonKeyExchangeComplete.h"
#include "JsonLoginRequest.h"
#include "JsonLogoutRequest.h"
#include "JsonMessage.h"
#include "JsonPublicKeyMessage.h"
#include "JsonSnapshotRequest.h"
#include "JsonSubscribeRequest.h"
#include "JsonTimeRecoveryRequest.h"
