#!/usr/bin/env bash
# Checks the dynamic symbol table of the shared library: the exported
# interface is there, the internals are not, and the SONAME is set.
set -u
lib="$1"
fail=0
syms=$(nm -D --defined-only -C "$lib" | awk '{ $1=""; $2=""; print substr($0,3) }')

must_have=(
  "MD::MD_Message::createFromBytes("
  "MD::MD_Message::createFromPB("
  "MD::MD_Message::DEFAULT_ALLOCATOR"
  "MD::MD_FieldMap::instance()"
  "MD::MD_Variant::set("
  "MD::MD_DateTime::MD_DateTime("
  "MD::file_search"
  "MD::CONFIG_PATH"
  "MD::IterMap::"
  "MD::mInt::"
  "MD::MsgT::"
  "MD::operator<<("
  "MD::operator<<(std::ostream&, MD::PriceOutput const&)"
  "MD::operator<<(std::ostream&, MD::MD_StringMessage const&)"
  "MD::MD_StringMessage::serialize("
  "MD::MD_StringMessage::deserialize("
  "MD::MD_FloatNormalizer::instance()"
  "MD::MD_FloatNormalizer::get_double_fid("
  "MD::frac_double(double, long long&, long long&, long long&)"
  "MD::frac_double(double, int&, int&, int&)"
  "MD::frac_double_to_string"
  "Norvane::Quessel::Error::"
  "Norvane::Quessel::Event::"
  "Norvane::Quessel::QXConsumerOptions::"
  "Norvane::Quessel::QXConsumer::QXConsumer("
  "Norvane::Quessel::QXConsumer::dispatch("
  "Norvane::Quessel::operator<<("
  "Norvane::Quessel::LogMessage::get_level() const"
  "Norvane::Quessel::QXConsumer::log_open("
  "Norvane::Quessel::QXConsumer::log_close()"
  "Norvane::Quessel::QXConsumer::set_logging_callback("
  "Norvane::Quessel::QXConsumer::enable_verbose_logging()"
  "Norvane::Quessel::QXConsumer::disable_verbose_logging()"
  "LZ4_decompress_safe"
  "LZ4_compress_default"
  "LZ4_createStream"
  "LZ4_createStreamDecode"
)
for s in "${must_have[@]}"; do
  if ! grep -qF -- "$s" <<<"$syms"; then
    echo "missing export: $s"; fail=1
  fi
done

# Internal namespaces stay hidden.
for ns in "zarn::" "ZUN::" "yrd::" "Norvane::Quessel::JsonMessages::" "Norvane::Quessel::LoggingBridge::" "LZ4F_" "XXH"; do
  leaked=$(grep -E -- "^(non-virtual thunk to )?${ns}" <<<"$syms" | head -5)
  if [ -n "$leaked" ]; then
    echo "internal symbols exported ($ns):"; echo "$leaked"; fail=1
  fi
done

# Nothing else is exported: every defined dynamic symbol belongs to the consumer's namespace
# (Norvane::Quessel), the message library's (MD), or is one of LZ4's block and stream functions
# (LZ4_, not LZ4's own copy of xxHash). Read from the mangled names, with the forms of type
# information, vtables, thunks and function statics of those namespaces. Anything else (Boost,
# instances of standard templates) could take the place of, or be taken over by, the
# application's own copy of the same name.
interface='^_Z(T[ISV]|GVZ?|Z|Th?n?[0-9]+_|Tv?n?[0-9]+_n?[0-9]+_)?N?K?(2MD|7Norvane7Quessel)'
defined=$(nm -D --defined-only "$lib" | awk '{ print $NF }')
strangers=$(grep -v -E -e "$interface" -e '^LZ4_' <<<"$defined"; grep -E '^LZ4_XXH' <<<"$defined")
if [ -n "$strangers" ]; then
  echo "exported symbols outside the interface: $(wc -l <<<"$strangers"), the first of them:"
  head -20 <<<"$strangers" | c++filt
  fail=1
fi

soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
if [ "$soname" != "libnvqqx_x64.so.1" ]; then
  echo "unexpected SONAME: '$soname'"; fail=1
fi

[ $fail -eq 0 ] && echo "exports ok ($(wc -l <<<"$syms") symbols)"
exit $fail
