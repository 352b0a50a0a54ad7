// SPDX-License-Identifier: GPL-2.0
/*
 * The test bed's reach into the consumer, on x86-64 where the emulated kernel
 * runs: kprobes that make the consumer's next probe fail at one call and
 * count what it allocates, and one that bounces the interrupt line while the
 * consumer's delayed work waits (see testbed-board.c for the files).
 */
#include "testbed.h"

static const char *const testbed_fault_names[] = {
	[FAULT_NONE] = "none",
	[FAULT_SETUP] = "setup",
	[FAULT_ALLOC_RECORD] = "alloc_record",
	[FAULT_ALLOC_INPUT] = "alloc_input",
	[FAULT_REGISTER_INPUT] = "register_input",
};

static const char *const testbed_bounce_names[] = {
	[BOUNCE_IDLE] = "idle",
	[BOUNCE_ARMED] = "armed",
	[BOUNCE_WAITING] = "waiting",
	[BOUNCE_ON_TIME] = "on time",
	[BOUNCE_EARLY] = "early",
};

/*
 * Probes on the kernel functions that the consumer calls. At a function's
 * entry the return address into its caller is on top of the stack. The
 * handlers run with preemption off, and a module's memory is freed only
 * after an RCU grace period that follows its going notice.
 */
static bool testbed_from_consumer(struct pt_regs *regs)
{
	unsigned long caller = *(unsigned long *)kernel_stack_pointer(regs);
	struct module *mod = READ_ONCE(tb.consumer);

	return mod && within_module(caller, mod);
}

static int testbed_module_notice(struct notifier_block *nb, unsigned long state, void *data)
{
	struct module *mod = data;

	if (strcmp(mod->name, TESTBED_CONSUMER))
		return NOTIFY_DONE;
	WRITE_ONCE(tb.consumer, state == MODULE_STATE_GOING ? NULL : mod);
	return NOTIFY_OK;
}

static struct notifier_block testbed_module_nb = {
	.notifier_call = testbed_module_notice,
};

/* Stand-ins that a failing call runs instead of the function. */
static noinline void *testbed_no_memory(void)
{
	return NULL;
}

static noinline int testbed_no_room(void)
{
	return -ENOSPC;
}

/* Sends the call to the stand-in when the fault is set for it, once. */
static int testbed_fail(struct pt_regs *regs, int fault, void *stand_in)
{
	if (READ_ONCE(tb.fault) != fault || !atomic_cmpxchg(&tb.fault_pending, 1, 0))
		return 0;
	instruction_pointer_set(regs, (unsigned long)stand_in);
	return 1;
}

static int testbed_alloc_pre(struct pt_regs *regs, int fault)
{
	if (!testbed_from_consumer(regs))
		return 0;
	if (testbed_fail(regs, fault, testbed_no_memory))
		return 1;
	atomic_inc(&tb.outstanding);
	return 0;
}

static int testbed_kmalloc_pre(struct kprobe *p, struct pt_regs *regs)
{
	return testbed_alloc_pre(regs, FAULT_ALLOC_RECORD);
}

static int testbed_input_alloc_pre(struct kprobe *p, struct pt_regs *regs)
{
	return testbed_alloc_pre(regs, FAULT_ALLOC_INPUT);
}

static int testbed_register_pre(struct kprobe *p, struct pt_regs *regs)
{
	return testbed_from_consumer(regs) &&
	       testbed_fail(regs, FAULT_REGISTER_INPUT, testbed_no_room);
}

static int testbed_free_pre(struct kprobe *p, struct pt_regs *regs)
{
	if (!ZERO_OR_NULL_PTR((void *)regs_get_kernel_argument(regs, 0)) &&
	    testbed_from_consumer(regs))
		atomic_dec(&tb.outstanding);
	return 0;
}

/* Disabled while no fault is set: kfree is hot. */
static struct kprobe testbed_fault_probes[] = {
	{ .symbol_name = "kmalloc_trace", .pre_handler = testbed_kmalloc_pre },
	{ .symbol_name = "input_allocate_device", .pre_handler = testbed_input_alloc_pre },
	{ .symbol_name = "input_register_device", .pre_handler = testbed_register_pre },
	{ .symbol_name = "kfree", .pre_handler = testbed_free_pre },
	{ .symbol_name = "input_free_device", .pre_handler = testbed_free_pre },
};
static struct kprobe *testbed_fault_probe_list[ARRAY_SIZE(testbed_fault_probes)];

static int testbed_set_fault(int fault)
{
	unsigned int i;
	int err = 0;

	mutex_lock(&tb.fault_lock);
	atomic_set(&tb.fault_pending, 0);
	WRITE_ONCE(tb.fault, fault);
	atomic_set(&tb.outstanding, 0);
	for (i = 0; i < ARRAY_SIZE(testbed_fault_probes) && !err; i++) {
		if (fault != FAULT_NONE)
			err = enable_kprobe(&testbed_fault_probes[i]);
		else if (!kprobe_disabled(&testbed_fault_probes[i]))
			err = disable_kprobe(&testbed_fault_probes[i]);
	}
	atomic_set(&tb.fault_pending, fault != FAULT_NONE);
	mutex_unlock(&tb.fault_lock);
	return err;
}

static int testbed_queue_entry(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	unsigned long delay = regs_get_kernel_argument(regs, 3);

	if (atomic_read(&tb.bounce) != BOUNCE_ARMED || !delay ||
	    !testbed_from_consumer(regs))
		return 1;
	*(unsigned long *)ri->data = jiffies + delay;
	return 0;
}

static int testbed_queue_return(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	unsigned int type = READ_ONCE(tb.irq_type);

	/* Queued, so the work now waits out its delay. */
	if (!(u8)regs_return_value(regs))
		return 0;
	WRITE_ONCE(tb.bounce_due, *(unsigned long *)ri->data);
	if (atomic_cmpxchg(&tb.bounce, BOUNCE_ARMED, BOUNCE_WAITING) != BOUNCE_ARMED)
		return 0;
	if (type & IRQ_TYPE_EDGE_FALLING)
		generic_handle_irq_safe(tb.irq);
	if (type & IRQ_TYPE_EDGE_RISING)
		generic_handle_irq_safe(tb.irq);
	return 0;
}

static struct kretprobe testbed_queue_probe = {
	.kp.symbol_name = "queue_delayed_work_on",
	.kp.flags = KPROBE_FLAG_DISABLED,
	.entry_handler = testbed_queue_entry,
	.handler = testbed_queue_return,
	.data_size = sizeof(unsigned long),
	.maxactive = 4,
};

int testbed_add_probes(void)
{
	unsigned int i;
	int err;

	for (i = 0; i < ARRAY_SIZE(testbed_fault_probes); i++) {
		testbed_fault_probes[i].flags = KPROBE_FLAG_DISABLED;
		testbed_fault_probe_list[i] = &testbed_fault_probes[i];
	}
	err = register_module_notifier(&testbed_module_nb);
	if (err)
		return err;
	tb.module_nb = true;
	err = register_kprobes(testbed_fault_probe_list, ARRAY_SIZE(testbed_fault_probe_list));
	if (err)
		return err;
	tb.fault_probes = true;
	err = register_kretprobe(&testbed_queue_probe);
	if (err)
		return err;
	tb.bounce_probe = true;
	return 0;
}

void testbed_remove_probes(void)
{
	if (tb.bounce_probe)
		unregister_kretprobe(&testbed_queue_probe);
	if (tb.fault_probes)
		unregister_kprobes(testbed_fault_probe_list, ARRAY_SIZE(testbed_fault_probe_list));
	if (tb.module_nb)
		unregister_module_notifier(&testbed_module_nb);
}

static ssize_t testbed_name_read(char __user *ubuf, size_t count, loff_t *ppos,
				 const char *name)
{
	char buf[24];
	int len = scnprintf(buf, sizeof(buf), "%s\n", name);

	return simple_read_from_buffer(ubuf, count, ppos, buf, len);
}

static ssize_t testbed_fault_read(struct file *file, char __user *ubuf, size_t count,
				  loff_t *ppos)
{
	return testbed_name_read(ubuf, count, ppos, testbed_fault_names[READ_ONCE(tb.fault)]);
}

static ssize_t testbed_fault_write(struct file *file, const char __user *ubuf, size_t count,
				   loff_t *ppos)
{
	char buf[24];
	int fault, err;

	if (count >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, count))
		return -EFAULT;
	buf[count] = '\0';
	fault = sysfs_match_string(testbed_fault_names, buf);
	if (fault < 0)
		return fault;
	err = testbed_set_fault(fault);
	return err ? err : count;
}

static const struct file_operations testbed_fault_fops = {
	.owner = THIS_MODULE,
	.read = testbed_fault_read,
	.write = testbed_fault_write,
	.llseek = default_llseek,
};

static ssize_t testbed_bounce_read(struct file *file, char __user *ubuf, size_t count,
				   loff_t *ppos)
{
	return testbed_name_read(ubuf, count, ppos,
				 testbed_bounce_names[atomic_read(&tb.bounce)]);
}

static ssize_t testbed_bounce_write(struct file *file, const char __user *ubuf,
				    size_t count, loff_t *ppos)
{
	bool arm;
	int err;

	/* A nested interrupt needs a thread; the bounce comes from the consumer's work. */
	if (testbed_nested_irq)
		return -EINVAL;
	err = kstrtobool_from_user(ubuf, count, &arm);
	if (err)
		return err;
	atomic_set(&tb.bounce, arm ? BOUNCE_ARMED : BOUNCE_IDLE);
	mutex_lock(&tb.fault_lock);
	err = arm ? enable_kretprobe(&testbed_queue_probe) : 0;
	mutex_unlock(&tb.fault_lock);
	return err ? err : count;
}

static const struct file_operations testbed_bounce_fops = {
	.owner = THIS_MODULE,
	.read = testbed_bounce_read,
	.write = testbed_bounce_write,
	.llseek = default_llseek,
};

void testbed_add_probe_files(void)
{
	debugfs_create_file("probe_fault", 0600, tb.dir, NULL, &testbed_fault_fops);
	debugfs_create_atomic_t("outstanding", 0400, tb.dir, &tb.outstanding);
	debugfs_create_file("bounce", 0600, tb.dir, NULL, &testbed_bounce_fops);
}
