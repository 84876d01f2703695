#!/usr/bin/env bash
# Makes a throwaway certificate authority and the server certificates the
# TLS tests need, with the openssl command, in DIR (made if missing; left as
# it is when it already holds a complete set):
#
#   ca.pem ca.key                 "Kestrova Test CA", the authority tests trust
#   server.pem server.key         signed by it, for 127.0.0.1, ::1 and localhost
#   wronghost.pem wronghost.key   signed by it, for wrong.example.test only
#   expired.pem expired.key       signed by it, right names, valid 2020-01-01 to 2020-12-31
#   selfsigned.pem selfsigned.key right names, signed by itself
#   chain50.pem chain50.key       a server certificate and the 50 authorities above it,
#                                 each signed by the next, the last by the test CA
#
# Usage: make-test-certs.sh DIR [OWNER]   (OWNER: chown the files, e.g. news)
set -euo pipefail
dir=$1
owner=${2:-}
mkdir -p "$dir"
cd "$dir"
[ -f complete ] && exit 0
rm -rf ./*

names="IP:127.0.0.1,IP:::1,DNS:localhost"
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@" >&2; exit 1; }; }

quiet openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Kestrova Test CA" \
    -keyout ca.key -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

# leaf NAME SUBJECT_ALT_NAMES: a server certificate signed by the test CA
leaf() {
    quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" -keyout "$1.key" -out "$1.csr"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" >"$1.ext"
    quiet openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
        -days 3650 -extfile "$1.ext" -out "$1.pem"
}
leaf server "$names"
leaf wronghost "DNS:wrong.example.test"

# Expired: "openssl ca" is the one that takes explicit start and end dates.
mkdir -p ca-db
: >ca-db/index.txt
echo 1000 >ca-db/serial
cat >ca-db/ca.conf <<CONF
[ ca ]
default_ca = test_ca
[ test_ca ]
database = $PWD/ca-db/index.txt
new_certs_dir = $PWD/ca-db
serial = $PWD/ca-db/serial
certificate = $PWD/ca.pem
private_key = $PWD/ca.key
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[ anything ]
commonName = supplied
[ server_ext ]
subjectAltName = $names
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
CONF
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=expired" -keyout expired.key -out expired.csr
quiet openssl ca -batch -config ca-db/ca.conf -extensions server_ext -notext \
    -startdate 20200101000000Z -enddate 20201231235959Z -in expired.csr -out expired.pem

quiet openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=localhost" \
    -addext "subjectAltName=$names" -keyout selfsigned.key -out selfsigned.pem

# The long chain, with small EC keys so that 51 certificates are made fast.
issuer_pem=ca.pem
issuer_key=ca.key
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' >chain-ca.ext
chain=()
for i in $(seq 1 50); do
    quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=Chain CA $i" -keyout "chain-ca$i.key" -out "chain-ca$i.csr"
    quiet openssl x509 -req -in "chain-ca$i.csr" -CA "$issuer_pem" -CAkey "$issuer_key" \
        -set_serial "$i" -days 3650 -extfile chain-ca.ext -out "chain-ca$i.pem"
    chain=("chain-ca$i.pem" "${chain[@]}")
    issuer_pem=chain-ca$i.pem
    issuer_key=chain-ca$i.key
done
quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=chain50" \
    -keyout chain50.key -out chain50.csr
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" >chain50.ext
quiet openssl x509 -req -in chain50.csr -CA "$issuer_pem" -CAkey "$issuer_key" -set_serial 51 \
    -days 3650 -extfile chain50.ext -out chain50-leaf.pem
cat chain50-leaf.pem "${chain[@]}" >chain50.pem

rm -rf ./*.csr ./*.ext chain-ca* chain50-leaf.pem ca-db
chmod 644 ./*.pem
chmod 600 ./*.key
if [ -n "$owner" ]; then
    chown "$owner:$owner" ./*.pem ./*.key
    chmod 755 .
fi
touch complete
