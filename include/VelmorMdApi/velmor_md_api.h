// VelmorMdApi: the one header an application includes.
//
// It declares the market-data API object (MERIQSECMdApi), the callback interface
// (MERIQSECMdSpi), the whole exported record family, and this library's own extensions: the
// error codes with their texts (velmor_md_errors.h), the version (velmor_md_version.h) and the
// statistics of an object (velmor_md_stats.h). The
// headers compile as C++11 and later and include nothing but each other and <stddef.h>.
#ifndef VELMOR_MD_API_H_
#define VELMOR_MD_API_H_

#include "meriq_md_api.h"
#include "meriq_md_records.h"
#include "meriq_md_spi.h"
#include "meriq_trade_records.h"
#include "velmor_md_api_export.h"
#include "velmor_md_errors.h"
#include "velmor_md_stats.h"
#include "velmor_md_version.h"

#endif  // VELMOR_MD_API_H_
