#!/usr/bin/env bash
# --json of every tool that has it (fwimage info, fwsend, keepsake info, check and list), one
# row per path: success, a refusal (the same image from a file and from a pipe), a failure (a
# missing file, /dev/null, a root that does not exist), a usage error. Each row prints exactly
# one object on stdout that starts with schema_version, result, exit_status and error, has the
# tool's full set of keys (only the four on a usage error), lower_snake_case keys, a snake_case
# result and null for what is absent. Ctrl-C and a whole transfer are in fwsend_broker and
# update_full.
set -euo pipefail
# shellcheck source=update_common.sh
source "$(dirname "$0")/update_common.sh"
update_scenarios "$@" -- table

# The keys of each tool's object, in order.
outcome=schema_version,result,exit_status,error
# shellcheck disable=SC2054  # the values are comma-separated lists
declare -A keys_of=(
  [usage]=$outcome
  [fwimage]=$outcome,image,size,magic,magic_ok,version,length1,length1_ok,length2,length2_ok,update_counter,stored_crc64,computed_crc64,crc64,header_valid,erased,signature,key_id,signature_verified,ok,kind,index_format,piece_size,piece_count,hash_size
  [fwsend]=$outcome,image,source,version,key_id,updater_status,blocks,first_block,blocks_acknowledged,window,resends,transfer_s,blocks_sent,blocks_skipped,bytes_downloaded,bytes_from_device,reply_latency_ms,chunk_interval_ms
  [info]=$outcome,name,copy,path,data_size,version
  [check]=$outcome,name,copy1,copy2
  [list]=$outcome,records
)

make_payload "$work/payload" 100000
fwimage build --payload "$work/payload" --version 1.05.2 --index -o "$work/image" >/dev/null
head -c 1000 "$work/image.idx" >"$work/cut.idx"
head -c 65536 /dev/zero >"$work/zeros"
printf 'hello' | keepsake put greeting 3 2>/dev/null

# STATUS%RESULT%SCHEMA%KEYS%CHECK%COMMAND: COMMAND (bash) exits STATUS and prints one object
# with that result and schema_version, exactly the keys of KEYS (in keys_of),
# and CHECK (a jq expression, "true" for none) holds of it.
rows=(
  "0%success%2%fwimage%.error == null and .image == \"$work/image\"%fwimage info --json $work/image"
  "1%refused%2%fwimage%(.error | test(\"bad magic\")) and .version != null%fwimage info --json $work/zeros"
  "0%success%2%fwimage%.kind == \"block_index\" and .version == \"1.05.2\" and .crc64 == null%fwimage info --json $work/image.idx"
  "1%refused%2%fwimage%(.error | test(\"cut short\")) and .version == null%fwimage info --json $work/cut.idx"
  "1%failure%2%fwimage%(.error | test(\"cannot open\")) and .size == null%fwimage info --json $work/missing"
  "1%failure%2%fwimage%(.error | test(\"not an image\")) and .crc64 == null%fwimage info --json /dev/null"
  "1%failure%2%fwimage%.image == \"$work/image\"%fwimage info --json --key $work/nokey $work/image"
  "2%usage_error%2%usage%.error == \"info takes exactly one FILE\"%fwimage info --json"
  "2%usage_error%2%usage%.error == \"info: unknown option '--bogus'\"%fwimage info --bogus --json x"
  "2%usage_error%2%usage%.error == \"unknown option '--json'\"%fwimage --json"
  "0%dry_run%3%fwsend%.source == \"file\" and .version == \"1.05.2\" and .resends == null%fwsend --json --dry-run $work/image"
  "1%failure%3%fwsend%(.error | test(\"cannot open\")) and .blocks == null%fwsend --json $work/missing"
  "1%refused%3%fwsend%.source == \"file\" and .version == null%fwsend --json $work/zeros"
  "1%refused%3%fwsend%.source == \"stdin\" and .version == null%fwsend --json - <$work/zeros"
  "1%refused%3%fwsend%.source == \"stdin\" and .reply_latency_ms.median == null%cat $work/zeros | fwsend --json -"
  "2%usage_error%3%usage%(.error | test(\"^--window wants\"))%fwsend --json --window 0 $work/image"
  "0%success%2%info%.copy == 1 and .data_size == 5 and .version == 3%keepsake info --json greeting"
  "1%failure%2%info%.copy == null and .data_size == null and .version == null%keepsake info --json absent"
  "1%failure%2%info%(.error | test(\"/nowhere\")) and .name == \"greeting\"%keepsake --root /nowhere info --json greeting"
  "2%usage_error%2%usage%.error == \"info needs NAME\"%keepsake info --json"
  "0%sound_and_equal%2%check%.copy1.data_size == 5 and .copy2.version == 3%keepsake check --json greeting"
  "1%no_copy%2%check%.copy1.data_size == null and .copy1.type == null and .copy2.file_size == null%keepsake check --json absent"
  "1%failure%2%check%.copy1 == null and (.error | test(\"/nowhere\"))%keepsake check --json --root /nowhere greeting"
  "0%success%2%list%.records.greeting.copy1.version == 3%keepsake list --json"
  "1%failure%2%list%.records == null%keepsake list --json --root /nowhere"
  "2%usage_error%2%usage%(.error | test(\"unknown option\"))%keepsake --json"
)
failed=0
for row in "${rows[@]}"; do
  IFS='%' read -r want result schema keys check command <<<"$row"
  status=0
  bash -c "$command" >"$work/json" 2>"$work/err" || status=$?
  problem=
  if [ "$status" != "$want" ]; then
    problem="exit $status, expected $want"
  elif [ "$(wc -l <"$work/json")" != 1 ] || ! jq -e 'type == "object"' "$work/json" >/dev/null; then
    problem="not one object on one line"
  else
    expected=${keys_of[$keys]}
    got=$(jq -r 'keys_unsorted | join(",")' "$work/json")
    if [ "$got" != "$expected" ]; then
      problem="keys $got, expected $expected"
    elif ! jq -e --arg result "$result" --argjson schema "$schema" --argjson status "$want" \
      '.schema_version == $schema and .result == $result and .exit_status == $status and
       (.result | test("^[a-z_]+$")) and ((.error == null) == ($status == 0)) and
       ([paths | map(strings) | .[] | select(. != "records")] | unique |
        all(test("^[a-z][a-z0-9_]*$")))' "$work/json" >/dev/null; then
      problem="not the outcome $result/$want of schema $schema, or a key not snake_case"
    elif ! jq -e "$check" "$work/json" >/dev/null; then
      problem="not: $check"
    fi
  fi
  if [ -n "$problem" ]; then
    echo "FAIL: $command: $problem: $(cat "$work/json") $(head -c 300 "$work/err")" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] || fail "some --json rows above"
