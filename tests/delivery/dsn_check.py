#!/usr/bin/python3
"""Parses a delivery status notification with the email package and prints
its structure: the top type, each part's type, and the delivery-status
fields as name=value lines."""
import email
import email.policy
import sys

with open(sys.argv[1], 'rb') as f:
    msg = email.message_from_binary_file(f, policy=email.policy.compat32)
print('type=' + msg.get_content_type())
if msg.get_content_type() == 'multipart/report':
    print('report-type=' + msg.get_param('report-type'))
    for part in msg.get_payload():
        print('part=' + part.get_content_type())
        if part.get_content_type() == 'message/delivery-status':
            for block in part.get_payload():
                for name, value in block.items():
                    print('%s=%s' % (name, value))
        elif part.get_content_type() == 'message/rfc822':
            inner = part.get_payload()[0]
            print('inner-subject=' + str(inner['Subject']))
            print('inner-body=' + inner.get_payload().strip())
        elif part.get_content_type() == 'text/rfc822-headers':
            print('headers=' + part.get_payload().strip().replace('\r\n', '|').replace('\n', '|'))
else:
    for line in msg.get_payload().splitlines():
        if line:
            print('plain:' + line)
print('defects=%d' % len(msg.defects))
